#pragma once
// Raw access to a connection, for tests and tools in this tree that speak
// the wire format themselves (malformed messages, foreign origins, channel
// 1). Not installed, and not in the shared library: the static archive
// holds it.

#include <korvane/client.h>

#include <cstdint>
#include <optional>
#include <span>

namespace korvane {

// Sends bytes as one reliable message on `channel` (0 or 1). Throws Error
// as the calls of Connection do; invalid_argument for another channel.
void send_raw(Connection& connection, std::span<const std::uint8_t> message, std::uint8_t channel = 0);
// The next message of any type, whole, waiting at most `timeout`; nothing
// when none came in time. Throws Error as receive() does.
std::optional<Bytes> receive_raw(Connection& connection, Timeout timeout);

}  // namespace korvane
