#pragma once
// Free ports of 127.0.0.1 for the servers a test starts. A port is free
// only when it is looked at: another process may take it before the
// server binds it, so a fixture that can (NatsCluster) starts a server
// that found its port taken again on another.

#include <cstdint>

namespace korvane::test {

// A port of 127.0.0.1 that was free a moment ago, for sockets of `type`
// (SOCK_DGRAM or SOCK_STREAM). Throws std::runtime_error when the system
// gives none.
std::uint16_t free_port(int type);

// The same for UDP (a Korvane server) and for TCP (a NATS server).
std::uint16_t free_udp_port();
std::uint16_t free_tcp_port();

}  // namespace korvane::test
