// Subscriptions per client, and the fan-out of publications to them.

#include "protocol/encode.h"
#include "quill/LogMacros.h"
#include "quill/Logger.h"
#include "server/server.h"

namespace korvane {

void Server::subscribe(Client& client, TopicKey key) {
  client.subscriptions.insert(key);
  LOG_INFO(logger, "Client {} subscribed to topic key {}", client.id, key);
}

void Server::unsubscribe(Client& client, TopicKey key) {
  client.subscriptions.erase(key);
  LOG_INFO(logger, "Client {} unsubscribed from topic key {}", client.id, key);
}

void Server::publish(Client& publisher, const Message& message) {
  const TopicKey key = topic_key_of(message.header);
  // Encoded once, whoever receives it; the key bytes travel unchanged.
  const auto fanout =
      encode_message(send_buffer, server_header(MessageType::fanout, message.header.topic_key), message.payload);
  for (Client* client : client_list) {
    if (client->id == publisher.id || !client->subscriptions.contains(key)) continue;
    send(*client, fanout);
    LOG_DEBUG(logger, "Forwarded message from client {} to client {} for topic key {}", publisher.id, client->id,
              key);
  }
}

}  // namespace korvane
