#pragma once
// What the client API tests share: a korvane-server child process that
// connections are opened to, and bounded waits on a connection's socket.
// The tests use the installed interface only: <korvane/client.h> and the
// shared library.

#include <korvane/client.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/log_line.h"
#include "support/server_process.h"
#include "support/waits.h"

namespace korvane::test::api {

using namespace std::chrono_literals;
using korvane::Bytes;
using korvane::Connection;
using korvane::Delivery;

inline constexpr std::chrono::milliseconds reply_deadline = deadline;

class LiveServer {
 public:
  // The default log level unless `env` says otherwise.
  explicit LiveServer(ServerProcess::Environment env = {{"QUILL_LOG_LEVEL", std::nullopt}}) : process_(std::move(env)) {
    if (!process_.wait_until_serving(reply_deadline)) {
      throw std::runtime_error("korvane-server did not start; its standard error: " + process_.err());
    }
  }

  ServerProcess& process() { return process_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(process_.port()); }

  Connection connect() { return Connection::connect("127.0.0.1", process_.port(), reply_deadline); }

  // How many log lines so far have exactly `text` as their message.
  std::size_t count_messages(const std::string& text) { return test::count_messages(process_.messages(), text); }

 private:
  ServerProcess process_;
};

// Services `connection` as an event loop would, waiting on its socket at
// most process_interval at a time, until `done` holds; false when `timeout`
// passes first.
inline bool serve_until(Connection& connection, const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = reply_deadline) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    pollfd socket{connection.native_handle(), POLLIN, 0};
    ::poll(&socket, 1, static_cast<int>(korvane::process_interval.count()));
    connection.process();
  }
}

inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The message of the korvane::Error that `call` throws; empty when it
// throws none.
inline std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const korvane::Error& e) {
    return e.what();
  }
  return {};
}

// The kind and message of the korvane::Error that `call` throws; nothing
// when it throws none.
struct Failure {
  korvane::ErrorKind kind;
  std::string message;
};
inline std::optional<Failure> failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const korvane::Error& e) {
    return Failure{e.kind(), e.what()};
  }
  return std::nullopt;
}

// Receives on `connection` until `count` deliveries came or `timeout`
// passed; how many came.
inline std::size_t receive_count(Connection& connection, std::size_t count,
                                 std::chrono::milliseconds timeout = reply_deadline) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t received = 0;
  while (received < count && std::chrono::steady_clock::now() < until) {
    if (connection.receive(100ms)) ++received;
  }
  return received;
}

}  // namespace korvane::test::api
