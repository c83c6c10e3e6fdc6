#pragma once
// ENet idioms used wherever a Korvane message is sent or a connection is
// wound down: one reliable packet per message, and the check that a peer
// has nothing left in flight.

#include <enet/enet.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <stdexcept>

#include "protocol/wire.h"

namespace korvane::enet {

static_assert(max_message_size == ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE,
              "the protocol's message limit is ENet's default packet limit");

// Initialises ENet once for the process, and deinitialises it at exit.
// Throws std::runtime_error when ENet cannot start.
inline void initialize_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (enet_initialize() != 0) throw std::runtime_error("cannot initialize ENet");
    std::atexit(enet_deinitialize);
  });
}

// Queues `message` to `peer` as one reliable packet on `channel`; ENet
// copies the bytes. False when ENet refuses it (the packet is released
// then, not leaked) or has no memory for it. Nothing is flushed.
inline bool send_reliable(ENetPeer* peer, std::span<const std::uint8_t> message, std::uint8_t channel = 0) {
  ENetPacket* packet = enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE);
  if (packet == nullptr) return false;
  if (enet_peer_send(peer, channel, packet) < 0) {
    enet_packet_destroy(packet);
    return false;
  }
  return true;
}

// True once everything queued to `peer` has been sent and acknowledged.
// ENet reports a peer that timed out with the same event as one that said
// goodbye, so only queues seen empty prove that what was sent arrived.
inline bool nothing_in_flight(const ENetPeer& peer) {
  return enet_list_empty(&peer.outgoingCommands) && enet_list_empty(&peer.outgoingSendReliableCommands) &&
         enet_list_empty(&peer.sentReliableCommands);
}

}  // namespace korvane::enet
