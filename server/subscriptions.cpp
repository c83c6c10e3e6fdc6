// Subscriptions per client, and the fan-out of publications to them.

#include "protocol/encode.h"
#include "quill/LogMacros.h"
#include "quill/Logger.h"
#include "server/server.h"

namespace korvane {

void Server::subscribe(Client& client, TopicKey key) {
  switch (client.subscriptions.add(key)) {
    case SubscriptionSet::Added::added:
      LOG_INFO(logger, "Client {} subscribed to topic key {}", client.id, key);
      break;
    case SubscriptionSet::Added::refused:
      LOG_WARNING(logger, "Ignoring subscriptions of client {} past {} keys", client.id,
                  static_cast<std::uint64_t>(client.subscriptions.max_keys()));
      break;
    case SubscriptionSet::Added::refused_quietly:
      break;
  }
}

void Server::unsubscribe(Client& client, TopicKey key) {
  client.subscriptions.remove(key);
  LOG_INFO(logger, "Client {} unsubscribed from topic key {}", client.id, key);
}

void Server::publish(Client& publisher, const Message& message) {
  const TopicKey key = topic_key_of(message.header);
  // Encoded once, whoever receives it; the key bytes travel unchanged.
  const auto fanout =
      encode_message(send_buffer, server_header(MessageType::fanout, message.header.topic_key), message.payload);
  // With at most eight clients, one pass over them all costs less than
  // keeping an index from keys to subscribers up to date.
  for (Client* client : clients.in_connect_order()) {
    if (client->id == publisher.id || !client->subscriptions.contains(key)) continue;
    send(*client, fanout);
    LOG_DEBUG(logger, "Forwarded message from client {} to client {} for topic key {}", publisher.id, client->id,
              key);
  }
}

}  // namespace korvane
