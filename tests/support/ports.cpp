/*
 * Gets a port from the kernel by binding a throwaway loopback socket to port 0 and reading back
 * the number it was given; the UDP and TCP variants differ only in the socket type.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace korvane::test {

std::uint16_t free_port(int type) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // Closed before the result is checked, so the descriptor is released on failure too.
  close(fd);
  if (!bound) throw std::runtime_error("bind failed");
  return ntohs(address.sin_port);
}

std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }

}  // namespace korvane::test
