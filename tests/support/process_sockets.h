#pragma once
// What a child process holds on the network, read from /proc: lets a test
// find the port that the system chose for a server started on port 0.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace korvane::test {

// The local ports of the IPv4 UDP sockets that process `pid` has open.
std::vector<std::uint16_t> udp_ports_of(pid_t pid);

// A UDP socket bound to 0.0.0.0:port without address reuse, held for its
// lifetime, so that nobody else can bind that port. Throws when the port
// cannot be bound.
class UdpPortHolder {
 public:
  explicit UdpPortHolder(std::uint16_t port);
  ~UdpPortHolder();
  UdpPortHolder(const UdpPortHolder&) = delete;
  UdpPortHolder& operator=(const UdpPortHolder&) = delete;

 private:
  int fd_ = -1;
};

// Whether 0.0.0.0:port could be bound for UDP just now.
bool udp_port_free(std::uint16_t port);

}  // namespace korvane::test
