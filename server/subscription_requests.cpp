// Subscribe and unsubscribe: a key into or out of the client's
// SubscriptionSet, which bounds it; neither is answered.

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

}  // namespace korvane
