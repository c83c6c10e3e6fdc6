#pragma once
// What the client API tests share: a korvane-server child process that
// connections are opened to, and bounded waits on a connection's socket.
// The tests use the installed interface only: <korvane/client.h> and the
// shared library.

#include <korvane/client.h>
#include <poll.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// What the close reporter was given, for the length of a test.
class ReportedCloses {
 public:
  ReportedCloses() {
    previous_ = korvane::set_close_reporter([this](const std::string& message) {
      const std::lock_guard lock(mutex_);
      messages_.push_back(message);
    });
  }
  ~ReportedCloses() { korvane::set_close_reporter(previous_); }
  ReportedCloses(const ReportedCloses&) = delete;
  ReportedCloses& operator=(const ReportedCloses&) = delete;

  std::vector<std::string> messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  korvane::CloseReporter previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// The states a background connection reported, in order, from its service
// thread; a test waits for them with a deadline.
class StateLog {
 public:
  korvane::StateHandler handler() {
    return [this](korvane::ConnectionState state, const std::string& detail) {
      const std::lock_guard lock(mutex_);
      states_.push_back(state);
      details_.push_back(detail);
      changed_.notify_all();
    };
  }
  // Waits until `count` reports of `state` came; false when `timeout` passes first.
  bool wait_for(korvane::ConnectionState state, std::size_t count = 1,
                std::chrono::milliseconds timeout = reply_deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return static_cast<std::size_t>(std::count(states_.begin(), states_.end(), state)) >= count;
    });
  }
  std::vector<korvane::ConnectionState> states() const {
    const std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<std::string> details() const {
    const std::lock_guard lock(mutex_);
    return details_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<korvane::ConnectionState> states_;
  std::vector<std::string> details_;
};

}  // namespace korvane::test::api
