#pragma once
// What the bridge has forwarded and what it could not, by reason, and the
// status line that reports them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::bridge {

// Why a message was not forwarded. The names are those of the status line.
enum class DropReason : std::uint8_t {
  too_large,            // over the receiving side's largest message
  nats_unavailable,     // NATS unreachable past the reconnect buffer, or closed
  nats_error,           // NATS refused the publication for another reason
  korvane_unavailable,  // no connection to the Korvane server at the time
  backlog_full,         // the hand-over from NATS to the Korvane side was full
  slow_consumer,        // the NATS library dropped it: its subscription queue was full
  stopped,              // still in the NATS library when the stop's wait for it ran out
};

inline constexpr std::size_t drop_reason_count = 7;

std::string_view name_of(DropReason reason);

struct Counters {
  // Messages taken from Korvane, published to NATS and confirmed there by
  // a round trip.
  std::uint64_t exported = 0;
  // Messages taken from NATS and published into Korvane.
  std::uint64_t imported = 0;
  std::array<std::uint64_t, drop_reason_count> dropped{};
  // Connections lost (each may have lost what was in flight on it).
  std::uint64_t nats_disconnects = 0;
  std::uint64_t korvane_disconnects = 0;
  // Published to NATS, but the connection was lost (or the stop's flush
  // failed) before a round trip confirmed them: perhaps lost.
  std::uint64_t unconfirmed = 0;
  // Imports not handed on: this bridge's own exports come back, and
  // messages older than one already imported from their origin.
  std::uint64_t own = 0;
  std::uint64_t stale = 0;
  // Messages missing between the sequence numbers of an origin's imports.
  std::uint64_t gap = 0;
  // Imports that carried NATS headers other than a bridge's, which a
  // Korvane message has no room for: forwarded without them.
  std::uint64_t headers_dropped = 0;
  // Not a count but a level: imports published into Korvane that the
  // server has not yet acknowledged, now.
  std::uint64_t awaiting_ack = 0;

  std::uint64_t& dropped_for(DropReason reason) { return dropped[static_cast<std::size_t>(reason)]; }
  std::uint64_t dropped_for(DropReason reason) const { return dropped[static_cast<std::size_t>(reason)]; }
  std::uint64_t dropped_total() const;
};

// "exported=E imported=I dropped=D too_large=… stopped=…
// nats_disconnects=N korvane_disconnects=K unconfirmed=U own=O stale=S
// gap=G headers_dropped=H awaiting_ack=A": every counter, always all of them, as
// name=value, so that a script can read any one.
std::string status_text(const Counters& counters);

}  // namespace korvane::bridge
