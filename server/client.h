#pragma once

#include <enet/enet.h>

#include <cstdint>
#include <unordered_set>

#include "protocol/wire.h"

namespace korvane {

using ClientId = std::uint64_t;

// One connected peer. The record is owned by the server's client map and
// pointed at by the connect-ordered client list and by the peer's `data`.
struct Client {
  ClientId id;
  ENetPeer* peer;
  ENetHost* host;
  std::unordered_set<TopicKey> subscriptions;
};

}  // namespace korvane
