#pragma once

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>

#include "server/subscription_set.h"

namespace korvane {

using ClientId = std::uint64_t;

// One connected peer. The client registry owns the record; its connect-
// ordered list and the peer's `data` point at it.
struct Client {
  ClientId id;
  ENetPeer* peer;
  SubscriptionSet subscriptions;
  // Bytes held for the messages queued to this client that it has not yet
  // acknowledged (with ENet's bookkeeping for them); each packet gives its
  // share back when ENet releases it.
  std::size_t unacknowledged_bytes = 0;
};

}  // namespace korvane
