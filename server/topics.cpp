// The topic registry: names to keys, 1, 2, 3… in order of first request.

#include <string>

#include "protocol/encode.h"
#include "quill/LogMacros.h"
#include "quill/Logger.h"
#include "server/server.h"

namespace korvane {

void Server::handle_topic_request(Client& client, const Message& message) {
  std::string name(reinterpret_cast<const char*>(message.payload.data()), message.payload.size());
  // A known name keeps its stored key. The counter moves on only after an insertion, so repeated
  // requests leave no gaps between keys.
  const auto [it, inserted] = topics.try_emplace(std::move(name), next_topic_key);
  if (inserted) ++next_topic_key;
  const TopicKey key = it->second;

  send(client, encode_message(send_buffer, server_header(MessageType::topic_response, key), message.payload));
  // The name is read from the map entry because `name` has been moved from after an insertion.
  LOG_INFO(logger, "Registered topic '{}' with key {}", it->first, key);
}

}  // namespace korvane
