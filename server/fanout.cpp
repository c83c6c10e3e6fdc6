// The fan-out: a publication to every other client subscribed to its key.

#include "protocol/encode.h"
#include "quill/LogMacros.h"
#include "quill/Logger.h"
#include "server/server.h"

namespace korvane {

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
