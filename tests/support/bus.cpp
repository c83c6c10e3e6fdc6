/*
 * Starts a server and ties each client step to the server's log: connecting and disconnecting
 * return only once the matching "Client N" line has appeared. That wait keeps ids in step with
 * positions in clients_, which the log texts are built from. A missing line ends in an exception.
 */
#include "support/bus.h"

#include <algorithm>
#include <stdexcept>

#include "protocol/encode.h"

namespace korvane::test {

namespace {

ServerProcess::Environment with_default_level(ServerProcess::Environment env) {
  // A nullopt entry removes the variable from the child's environment, where an absent entry would
  // let it be inherited.
  if (!env.contains("QUILL_LOG_LEVEL")) env["QUILL_LOG_LEVEL"] = std::nullopt;
  return env;
}

}  // namespace

Bus::Bus(std::size_t clients, ServerProcess::Environment env) : server_(with_default_level(std::move(env))) {
  if (!server_.wait_until_serving(deadline)) {
    throw std::runtime_error("korvane-server did not start; its standard error: " + server_.err());
  }
  for (std::size_t i = 0; i < clients; ++i) connect();
}

Connection& Bus::connect() {
  // Growing a deque at its end leaves earlier references valid, so callers may keep the returned
  // one.
  Connection& connection = clients_.emplace_back(connect_to(server_.port()));
  // The next client connects only once the server has registered this one,
  // so ids follow the order of the clients here.
  const std::string line = "Client " + std::to_string(++connected_) + " connected";
  if (!wait_for_message(line)) throw std::runtime_error("the server did not log \"" + line + "\"");
  return connection;
}

void Bus::disconnect(std::size_t index) {
  // The client stays in clients_ after this, so later indexes and ids do not shift.
  clients_.at(index).disconnect(deadline);
  const std::string line = "Client " + std::to_string(index + 1) + " disconnected";
  if (!wait_for_message(line)) throw std::runtime_error("the server did not log \"" + line + "\"");
}

bool Bus::wait_for_message(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
  return server_.wait_for_message(text, count, timeout);
}

Bytes frame(std::uint8_t type, TopicKey key, std::string_view body) {
  Bytes message;
  // The cast lets tests send type values that MessageType does not name.
  encode_message(message, client_header(static_cast<MessageType>(type), key),
                 {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  return message;
}

Bytes frame(MessageType type, TopicKey key, std::string_view body) {
  return frame(static_cast<std::uint8_t>(type), key, body);
}

}  // namespace korvane::test
