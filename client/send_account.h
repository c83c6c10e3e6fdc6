#pragma once
// What a connection has handed ENet and ENet has not yet released: every
// message goes out as a reliable packet whose free callback ENet calls once
// the server has acknowledged it, or once the peer is reset with it still
// queued. Counting at those two points keeps unacknowledged() and the
// back-pressure check O(1), whatever ENet holds.

#include <enet/enet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane {

// What ENet keeps for each message besides its bytes (the packet, its
// command, two allocations), counted by back-pressure and the close rule so
// that many small messages weigh what they cost.
inline constexpr std::size_t message_bookkeeping = 200;

struct SendAccount {
  // Atomic: the service thread of a background connection releases
  // packets while the application reads the figures.
  std::atomic<std::size_t> unacknowledged{0};
  // Messages held, for their bookkeeping.
  std::atomic<std::size_t> messages{0};
  // Released by a reset rather than an acknowledgement: never arrived.
  std::atomic<std::size_t> dropped{0};
  // The peer the packets go to; it lives as long as its host.
  const ENetPeer* peer = nullptr;

  // What the messages held cost: their bytes and their bookkeeping.
  std::size_t weight() const noexcept {
    return unacknowledged.load(std::memory_order_relaxed) +
           messages.load(std::memory_order_relaxed) * message_bookkeeping;
  }
};

// Queues `message` to `account.peer` as one reliable packet on `channel`,
// counted in `account` until ENet releases it. False when ENet refuses it
// or has no memory for it (nothing stays counted then). Nothing is flushed.
bool send_counted(SendAccount& account, ENetPeer* peer, std::span<const std::uint8_t> message, std::uint8_t channel);

}  // namespace korvane
