// Every received message: validation, the debug trace, dispatch on type, and
// the one path by which the server sends to a client.

#include <algorithm>

#include "protocol/encode.h"
#include "protocol/text.h"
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

void Server::on_message(Client& client, const std::uint8_t* data, std::size_t length) {
  if (length < header_size) {
    LOG_WARNING(logger, "Ignoring malformed packet from client {}: expected at least {} bytes, got {}", client.id,
                static_cast<std::uint64_t>(header_size), static_cast<std::uint64_t>(length));
    return;
  }
  const Message message = view_message(data, length);
  // The macro evaluates its arguments only when Debug is admitted, so the
  // (costly) text form is built only then.
  LOG_DEBUG(logger, "Received message from client {}: {}", client.id, to_string(message));

  switch (message.header.type) {
    case MessageType::topic_request:
      handle_topic_request(client, message);
      break;
    case MessageType::publish:
      publish(client, message);
      break;
    case MessageType::subscribe:
      subscribe(client, topic_key_of(message.header));
      break;
    case MessageType::unsubscribe:
      unsubscribe(client, topic_key_of(message.header));
      break;
    default:
      LOG_WARNING(logger, "Unhandled message type: {}", to_string(message.header.type));
      break;
  }
  if (!overloaded.empty()) drop_overloaded_clients();
}

void Server::send(Client& recipient, std::span<const std::uint8_t> message) {
  ENetPacket* packet = enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE);
  if (packet == nullptr) return;
  packet->userData = &recipient;
  packet->freeCallback = give_back_bytes;
  recipient.unacknowledged_bytes += held_bytes(packet->dataLength);
  // A packet that ENet refuses stays ours: release it rather than leak it.
  if (enet_peer_send(recipient.peer, 0, packet) < 0) enet_packet_destroy(packet);
  enet_host_flush(host.get());
  // Sent away after the message under way has reached everyone else.
  if (recipient.unacknowledged_bytes > limits.max_unacknowledged_bytes &&
      std::find(overloaded.begin(), overloaded.end(), &recipient) == overloaded.end()) {
    overloaded.push_back(&recipient);
  }
}

}  // namespace korvane
