#pragma once

#include <cstdint>
#include <optional>

namespace korvane::load {

// The kernel's count of UDP datagrams dropped because a socket's receive
// buffer was full (RcvbufErrors on the Udp: lines of /proc/net/snmp), for
// the whole network namespace; nothing when it cannot be read.
std::optional<std::uint64_t> udp_receive_buffer_errors();

}  // namespace korvane::load
