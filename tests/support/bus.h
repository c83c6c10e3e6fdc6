#pragma once
// A korvane-server child process with clients connected to it one after the
// other, so that the client at index i has ClientId i + 1; plus the raw
// message builder that routing tests share.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire.h"
#include "support/bytes.h"
#include "support/clients.h"
#include "support/log_line.h"
#include "support/server_process.h"

namespace korvane::test {

class Bus {
 public:
  // QUILL_LOG_LEVEL is removed from the server's environment unless `env`
  // sets it, so the level is the default one unless a test asks otherwise.
  explicit Bus(std::size_t clients, ServerProcess::Environment env = {});

  ServerProcess& server() { return server_; }
  Connection& operator[](std::size_t index) { return clients_.at(index); }

  // Connects one more client and waits until the server has registered it.
  Connection& connect();
  // Disconnects the client at `index` and waits until the server has let it go.
  void disconnect(std::size_t index);

  // The message part of every log line written so far.
  std::vector<std::string> messages() { return server_.messages(); }
  // Waits until `count` log lines have `text` as their whole message; false
  // on timeout.
  bool wait_for_message(const std::string& text, std::size_t count = 1, std::chrono::milliseconds timeout = deadline);

 private:
  ServerProcess server_;  // declared first: outlives the clients, which disconnect gracefully
  std::deque<Connection> clients_;
  std::size_t connected_ = 0;
};

// A message as a client puts it on the wire: reserved 0, version 1 (01 00),
// origin client, then `type`, the big-endian key and the body.
Bytes frame(std::uint8_t type, TopicKey key, std::string_view body = {});
Bytes frame(MessageType type, TopicKey key, std::string_view body = {});

}  // namespace korvane::test
