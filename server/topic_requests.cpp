// Topic requests: a name's key from the registry, answered to the requester
// alone; names past the limits are refused without a reply.

#include <string_view>

#include "protocol/encode.h"
#include "quill/LogMacros.h"
#include "quill/Logger.h"
#include "server/server.h"

namespace korvane {

void Server::handle_topic_request(Client& client, const Message& message) {
  const std::string_view name(reinterpret_cast<const char*>(message.payload.data()), message.payload.size());
  if (name.size() > limits.max_topic_name_bytes) {
    LOG_WARNING(logger, "Ignoring topic request from client {}: name of {} bytes, limit {}", client.id,
                static_cast<std::uint64_t>(name.size()), static_cast<std::uint64_t>(limits.max_topic_name_bytes));
    return;
  }
  const auto key = topics.key_of(name);
  if (!key) {
    LOG_WARNING(logger, "Ignoring topic request from client {}: topic registry full, {} bytes of names, limit {}",
                client.id, static_cast<std::uint64_t>(topics.name_bytes()),
                static_cast<std::uint64_t>(topics.max_name_bytes()));
    return;
  }
  send(client, encode_message(send_buffer, server_header(MessageType::topic_response, *key), message.payload));
  LOG_INFO(logger, "Registered topic '{}' with key {}", name, *key);
}

}  // namespace korvane
