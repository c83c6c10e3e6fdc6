// Every received message: validation, the debug trace and dispatch on
// type. What each type does is in topic_requests.cpp,
// subscription_requests.cpp and fanout.cpp.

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
  if (!overloaded.empty()) drop_overloaded_clients();
}

}  // namespace korvane
