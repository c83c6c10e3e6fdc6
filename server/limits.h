#pragma once
// The bounds that keep one client from growing the server's memory until
// the system kills it, and the bus with it. Each is far above what a
// legitimate client meets; what a client sees at each is in docs/operating.md
// ("Limits").

#include <cstddef>

#include "protocol/wire.h"

namespace korvane {

struct Limits {
  // Bytes the server holds for one client's messages not yet acknowledged
  // by it: the messages and ENet's bookkeeping for each. A client that stops
  // reading makes ENet hold every message sent to it; past this the client
  // is disconnected. 64 MiB is two of the largest messages, and thousands
  // of round trips' worth of ordinary traffic on a local bus.
  std::size_t max_unacknowledged_bytes = korvane::max_unacknowledged_bytes;

  // The longest topic name. Names are kept for the server's whole run and
  // written whole into the log; no naming scheme needs more than this.
  std::size_t max_topic_name_bytes = 65535;

  // Bytes of topic names the registry keeps in all (the names themselves).
  // Names are never forgotten, so this bounds what clients can make the
  // server keep: over a thousand names of the longest kind.
  std::size_t max_topic_registry_bytes = 64 * 1024 * 1024;

  // Keys one client may be subscribed to at once. A subscription set costs
  // tens of bytes a key; this keeps one client's below a few MiB.
  std::size_t max_subscriptions_per_client = 65536;
};

}  // namespace korvane
