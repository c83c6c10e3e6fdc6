#pragma once
// Runs korvane-server as a child process for whole-process tests: on a free
// port unless told otherwise, with bounded waits for its log lines and the
// message part of each.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/ports.h"

namespace korvane::test {

// Path of the built korvane-server (set by the build; KORVANE_SERVER_BINARY
// overrides it).
std::string server_binary();

class ServerProcess : public ChildProcess {
 public:
  // Starts the server on a free port (KORVANE_PORT is set to it unless
  // `env` says otherwise). Throws std::runtime_error when no child can be
  // started.
  explicit ServerProcess(Environment env = {}, std::string binary = server_binary());

  // The port from KORVANE_PORT as the test set it; 0 when that is no number.
  std::uint16_t port() const { return port_; }

  // Waits until standard output holds a line containing `text`. False when
  // `timeout` passes or the process has ended first.
  bool wait_for_line(const std::string& text, std::chrono::milliseconds timeout = deadline);
  // Waits until `count` lines containing `text` have been written.
  bool wait_for_lines(const std::string& text, std::size_t count, std::chrono::milliseconds timeout = deadline);
  // Waits until a line containing `text` follows the first line containing
  // `anchor`: what a given client did once it had connected, say.
  bool wait_for_line_after(const std::string& anchor, const std::string& text,
                           std::chrono::milliseconds timeout = deadline);
  // Waits for a line containing `text` as long as the server keeps logging:
  // false once it has written nothing for `quiet`, or has ended. For a line
  // that comes at the end of a long series of events, whose logging a
  // loaded machine or a sanitized build slows down.
  bool wait_for_line_while_logging(const std::string& text, std::chrono::milliseconds quiet = deadline);
  // Waits until `count` lines have `text` as their whole message.
  bool wait_for_message(const std::string& text, std::size_t count = 1, std::chrono::milliseconds timeout = deadline);
  // Waits for the start line.
  bool wait_until_serving(std::chrono::milliseconds timeout = deadline);

  // The message part of every line written so far (see message_of).
  std::vector<std::string> messages();

 private:
  std::uint16_t port_ = 0;
};

}  // namespace korvane::test
