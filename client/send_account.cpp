#include "client/send_account.h"

#include "enet_support/peer.h"

namespace korvane {

namespace {

void release(ENetPacket* packet) {
  auto& account = *static_cast<SendAccount*>(packet->userData);
  account.unacknowledged.fetch_sub(packet->dataLength, std::memory_order_relaxed);
  account.messages.fetch_sub(1, std::memory_order_relaxed);
  // ENet marks a peer disconnected before it empties its queues on a
  // reset; an acknowledgement comes while it is still connected (or
  // winding down).
  if (account.peer->state == ENET_PEER_STATE_DISCONNECTED || account.peer->state == ENET_PEER_STATE_ZOMBIE) {
    account.dropped.fetch_add(packet->dataLength, std::memory_order_relaxed);
  }
}

}  // namespace

bool send_counted(SendAccount& account, ENetPeer* peer, std::span<const std::uint8_t> message, std::uint8_t channel) {
  ENetPacket* packet = enet::reliable_packet(message);
  if (packet == nullptr) return false;
  packet->userData = &account;
  packet->freeCallback = release;
  // Counted before it is queued: a refusal releases it at once.
  account.unacknowledged.fetch_add(message.size(), std::memory_order_relaxed);
  account.messages.fetch_add(1, std::memory_order_relaxed);
  return enet::queue_packet(peer, packet, channel);
}

}  // namespace korvane
