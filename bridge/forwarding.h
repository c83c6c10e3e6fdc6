#pragma once
// The forwarding rules: what becomes of one message on its way from one
// side to the other. A message is forwarded payload unchanged, or dropped,
// counted and logged with its reason; nothing is held back or retried.
//
//   import (NATS to Korvane): dropped while there is no Korvane
//   connection (korvane_unavailable), when over Korvane's largest payload
//   (too_large), when the import budget has no room for it (backlog_full),
//   or when the publication fails, which loses the connection
//   (korvane_unavailable). A publication counts as imported once the
//   server has acknowledged it; what a lost connection had not had
//   acknowledged counts as korvane_unavailable.
//
//   Before any of that, an import's provenance (provenance.h): this
//   bridge's own exports come back (own) and messages older than one
//   already imported from their origin (stale) are not handed on, and the
//   messages missing between an origin's sequence numbers are counted
//   (gap). Headers other than a bridge's are lost on the way into Korvane
//   (headers_dropped).
//
//   export (Korvane to NATS): dropped when over the NATS server's largest
//   payload (too_large, before the library is asked), and otherwise by the
//   library's answer: NATS_MAX_PAYLOAD too_large; a full reconnect buffer
//   or a closed connection nats_unavailable; anything else nats_error.
//   What the library takes counts as exported once a round trip to the
//   server has confirmed it (confirmed()); what a lost connection leaves
//   unconfirmed counts as unconfirmed. What the library takes while NATS
//   is unreachable waits in its reconnect buffer; if the bridge stops
//   before NATS is back, it is dropped as nats_unavailable.

#include <chrono>
#include <deque>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/counters.h"
#include "bridge/drop_account.h"
#include "bridge/log_throttle.h"
#include "bridge/provenance.h"
#include "bridge/settings.h"
#include "bridge/sides.h"

namespace korvane::bridge {

class Forwarder {
 public:
  using Clock = std::chrono::steady_clock;

  // `subjects` holds the NATS subject of every topic, by topic index.
  // Everything given must outlive the forwarder.
  // `own_instance` is this bridge's instance id, which its exports carry.
  Forwarder(const Settings& settings, const std::vector<std::string>& subjects, KorvaneSide& korvane, NatsSide& nats,
            Counters& counters, DropAccount& drops, const std::string& own_instance = {});

  // A message from NATS on `topic`'s subject, into Korvane. Returns the
  // Korvane side's failure when the publication lost the connection:
  // the caller then treats the connection as lost.
  std::optional<std::string> import_message(std::size_t topic, std::span<const std::uint8_t> payload,
                                            Clock::time_point now, const Provenance& provenance = {},
                                            bool other_headers = false);
  // Counts as imported what the Korvane server has acknowledged since the
  // last call.
  void note_acknowledged();
  // The Korvane connection is lost (or, at a stop, closed): what it had
  // not had acknowledged is dropped, as korvane_unavailable. Call before
  // the side forgets the connection. True when there was any.
  bool korvane_lost(Clock::time_point now);

  // A publication on `topic` from Korvane, to NATS.
  void export_message(std::size_t topic, std::span<const std::uint8_t> payload, Clock::time_point now);

  // The NATS connection is up (at start, and after each reconnection),
  // with the server's largest payload. The library sends what its
  // reconnect buffer holds before anything else.
  void nats_connected(std::int64_t max_payload);
  // The NATS connection is down: what the library had taken before
  // (`published_before`, in published()'s count) and no round trip
  // confirmed counts as unconfirmed; what is exported now waits in the
  // library's reconnect buffer.
  void nats_disconnected(std::uint64_t published_before);
  // Counts as exported what the NATS side's flush() has confirmed since
  // the last call.
  void note_confirmed();
  // The NATS side's background round trip proved the server has the first
  // `count` publications (in published()'s count): counts as exported
  // those not accounted for yet.
  void confirmed(std::uint64_t count);
  // At a stop whose flush failed with NATS connected: what was not
  // confirmed counts as unconfirmed.
  void unconfirmed_at_stop();
  // At a stop: what waits in the reconnect buffer goes with the library.
  // Drops it; true when there was any.
  bool give_up_held_for_nats(Clock::time_point now);

 private:
  const Settings& settings_;
  const std::vector<std::string>& subjects_;
  KorvaneSide& korvane_;
  NatsSide& nats_;
  Counters& counters_;
  DropAccount& drops_;
  bool nats_up_ = false;
  std::int64_t max_nats_payload_ = 0;
  // In the NATS side's published() count: how far its publications are
  // accounted for (exported, unconfirmed or dropped).
  std::uint64_t accounted_ = 0;
  // The next sequence number of each topic's exports.
  std::vector<std::uint64_t> next_sequence_;
  ProvenanceFilter provenance_;
  // Imports published into Korvane and not yet acknowledged: for each, the
  // Korvane side's sent_bytes() just after it, in order.
  std::deque<std::uint64_t> awaiting_ack_;
  LogThrottle gap_log_;
};

}  // namespace korvane::bridge
