// The one path by which the server sends to a client, and what each
// client's unacknowledged messages hold of the server's memory: charged at
// each send, given back as ENet releases each packet, and a client past
// its limit sent away.

#include <algorithm>

#include "enet_support/peer.h"
#include "quill/LogMacros.h"
#include "quill/Logger.h"
#include "server/server.h"

namespace korvane {

namespace {

// What the server holds for one message queued to one client: the packet
// with its copy of the bytes, and ENet's record of each fragment it is sent
// in. Counting the bookkeeping too keeps the limit a bound on memory also
// for a stream of tiny messages. The same figure for a packet is charged
// when it is sent and given back when it is released.
std::size_t held_bytes(std::size_t length) {
  constexpr std::size_t fragment_length =
      ENET_HOST_DEFAULT_MTU - sizeof(ENetProtocolHeader) - sizeof(ENetProtocolSendFragment);
  const std::size_t fragments = length > fragment_length ? (length + fragment_length - 1) / fragment_length : 1;
  return sizeof(ENetPacket) + length + fragments * sizeof(ENetOutgoingCommand);
}

// ENet releases a packet once every recipient has acknowledged it (or the
// peer is reset): it then no longer weighs on its client. The record
// outlives every packet sent to it: ENet resets a peer, releasing its
// packets, before it reports the disconnect that removes the record, and
// the host is destroyed before the client registry.
void give_back_bytes(ENetPacket* packet) {
  static_cast<Client*>(packet->userData)->unacknowledged_bytes -= held_bytes(packet->dataLength);
}

}  // namespace

void Server::send(Client& recipient, std::span<const std::uint8_t> message) {
  ENetPacket* packet = enet::reliable_packet(message);
  if (packet == nullptr) return;
  packet->userData = &recipient;
  packet->freeCallback = give_back_bytes;
  recipient.unacknowledged_bytes += held_bytes(packet->dataLength);
  // A packet that ENet refuses is released at once, and gives its share back.
  enet::queue_packet(recipient.peer, packet, 0);
  enet_host_flush(host.get());
  // Sent away after the message under way has reached everyone else.
  if (recipient.unacknowledged_bytes > limits.max_unacknowledged_bytes &&
      std::find(overloaded.begin(), overloaded.end(), &recipient) == overloaded.end()) {
    overloaded.push_back(&recipient);
  }
}

void Server::drop_overloaded_clients() {
  for (Client* client : overloaded) {
    LOG_WARNING(logger, "Disconnecting client {}: {} bytes unacknowledged, limit {}", client->id,
                static_cast<std::uint64_t>(client->unacknowledged_bytes),
                static_cast<std::uint64_t>(limits.max_unacknowledged_bytes));
    // At once, not after its queue: the queue is what has to go. Resetting
    // the peer releases every packet queued to it, and ENet reports no
    // event for it afterwards, so the record is removed here.
    enet_peer_disconnect_now(client->peer, 0);
    remove_client(*client);
  }
  overloaded.clear();
}

}  // namespace korvane
