// Every received message: validation, the debug trace, dispatch on type, and
// the one path by which the server sends to a client.

#include "protocol/encode.h"
#include "protocol/text.h"
#include "quill/LogMacros.h"
#include "quill/Logger.h"
#include "server/server.h"

namespace korvane {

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
}

void Server::send(Client& recipient, std::span<const std::uint8_t> message) {
  ENetPacket* packet = enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE);
  if (packet == nullptr) return;
  // A packet that ENet refuses stays ours: release it rather than leak it.
  if (enet_peer_send(recipient.peer, 0, packet) < 0) enet_packet_destroy(packet);
  enet_host_flush(recipient.host);
}

}  // namespace korvane
