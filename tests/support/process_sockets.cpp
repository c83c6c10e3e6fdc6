/*
 * Finds a process's UDP ports by joining two views in /proc: the socket inodes behind its open
 * descriptors, and the kernel's UDP table, which gives an inode for each socket. The table covers
 * the process's whole network namespace, so the inode set is what narrows it to one process.
 * Probing a port is separate: it constructs a holder, which binds the port, and destroys it at
 * once.
 */
#include "support/process_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace korvane::test {

namespace {

// Socket inodes of the process's open descriptors ("socket:[1234]").
std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // A directory that cannot be opened gives an empty range through `ec`, and so an empty set, not
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.rfind("socket:[", 0) != 0) continue;
    // Dropping the 8 characters of "socket:[" leaves "1234]", where stoul stops at the bracket and
    // gives 1234.
    inodes.insert(std::stoul(target.substr(8)));
  }
  return inodes;
}

}  // namespace

std::vector<std::uint16_t> udp_ports_of(pid_t pid) {
  const std::set<unsigned long> inodes = socket_inodes(pid);
  std::vector<std::uint16_t> ports;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || !inodes.contains(inode)) continue;
    // The port follows the colon in hexadecimal: "0100007F:1A6F" gives 0x1A6F, port 6767.
    ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return ports;
}

UdpPortHolder::UdpPortHolder(std::uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The destructor does not run when the constructor throws, so the descriptor is closed here.
    close(fd_);
    throw std::runtime_error("cannot bind UDP port " + std::to_string(port));
  }
}

UdpPortHolder::~UdpPortHolder() { close(fd_); }

bool udp_port_free(std::uint16_t port) {
  try {
    const UdpPortHolder probe(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace korvane::test
