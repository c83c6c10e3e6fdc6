#pragma once
// ENet idioms used wherever a Korvane message is sent or a connection is
// wound down: one reliable packet per message, and the check that a peer
// has nothing left in flight.

#include <enet/enet.h>

#include <cstdint>
#include <span>

#include "protocol/wire.h"
// The client library still takes initialize_once() through this header.
#include "enet_support/startup.h"

namespace korvane::enet {

static_assert(max_message_size == ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE,
              "the protocol's message limit is ENet's default packet limit");

// A reliable packet holding a copy of `message`, queued nowhere yet; null
// when ENet has no memory for it. Whoever must know when ENet releases it
// sets its free callback before queue_packet().
inline ENetPacket* reliable_packet(std::span<const std::uint8_t> message) {
  return enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE);
}

// Queues `packet` to `peer` on `channel`. False when ENet refuses it: the
// packet is then released (its free callback runs), not leaked. Nothing
// is flushed.
inline bool queue_packet(ENetPeer* peer, ENetPacket* packet, std::uint8_t channel = 0) {
  if (enet_peer_send(peer, channel, packet) < 0) {
    enet_packet_destroy(packet);
    return false;
  }
  return true;
}

// Queues `message` to `peer` as one reliable packet on `channel`; ENet
// copies the bytes. False when ENet refuses it (the packet is released
// then, not leaked) or has no memory for it. Nothing is flushed.
inline bool send_reliable(ENetPeer* peer, std::span<const std::uint8_t> message, std::uint8_t channel = 0) {
  ENetPacket* packet = reliable_packet(message);
  return packet != nullptr && queue_packet(peer, packet, channel);
}

// True once everything queued to `peer` has been sent and acknowledged.
// ENet reports a peer that timed out with the same event as one that said
// goodbye, so only queues seen empty prove that what was sent arrived.
inline bool nothing_in_flight(const ENetPeer& peer) {
  return enet_list_empty(&peer.outgoingCommands) && enet_list_empty(&peer.outgoingSendReliableCommands) &&
         enet_list_empty(&peer.sentReliableCommands);
}

}  // namespace korvane::enet
