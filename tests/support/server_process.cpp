/*
 * Settles the server's port before launch, then turns each wait for log output into a predicate
 * for the inherited wait_until, with a description of what is awaited. A LineCount carries the
 * state of a search from one check to the next. The waits for one line and for the start line are
 * special cases of wait_for_lines, while wait_for_message compares the message part of a line
 * instead of searching all of it.
 */
#include "support/server_process.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "support/log_line.h"

namespace korvane::test {

std::string server_binary() {
  if (const char* path = std::getenv("KORVANE_SERVER_BINARY")) return path;
  return KORVANE_SERVER_PATH;
}

ServerProcess::ServerProcess(Environment env, std::string binary) {
  // Three cases: without the key a free port is chosen and passed on; with a value such as "6767"
  // that number is kept in port_, and "abc" leaves 0; with a key that has no value, port_ stays 0.
  // In the last two the child's environment is left as the test gave it.
  if (!env.contains("KORVANE_PORT")) {
    port_ = free_udp_port();
    env["KORVANE_PORT"] = std::to_string(port_);
  } else if (env["KORVANE_PORT"]) {
    try {
      port_ = static_cast<std::uint16_t>(std::stoi(*env["KORVANE_PORT"]));
    } catch (const std::exception&) {
      port_ = 0;
    }
  }
  start({std::move(binary)}, env);
}

namespace {

std::string quoted(const std::string& text) { return '"' + text + '"'; }

}  // namespace

bool ServerProcess::wait_for_lines(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
  LineCount holding{text};
  // The parameter `count` hides the member function, hence `this->`.
  return wait_until([&] { return this->count(holding) >= count; }, timeout,
                    std::to_string(count) + " log line(s) holding " + quoted(text));
}

bool ServerProcess::wait_for_line_after(const std::string& anchor, const std::string& text,
                                        std::chrono::milliseconds timeout) {
  LineCount anchors{anchor};
  LineCount after{text};
  return wait_until(
      [&] {
        // Nothing is searched for `text` before the anchor exists, so an earlier occurrence cannot
        // end the wait. The max() below moves the start only forward: lines already scanned past
        // the anchor are not counted twice.
        if (count(anchors) == 0) return false;
        // Lines up to and including the anchor are not looked at.
        after.scanned = std::max(after.scanned, anchors.after_first);
        return count(after) > 0;
      },
      timeout, "a log line holding " + quoted(text) + " after one holding " + quoted(anchor));
}

bool ServerProcess::wait_for_line_while_logging(const std::string& text, std::chrono::milliseconds quiet) {
  LineCount holding{text};
  return wait_until([&] { return count(holding) > 0; }, quiet, "a log line holding " + quoted(text),
                    Patience::while_writing);
}

bool ServerProcess::wait_for_message(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
  LineCount equal{text};
  return wait_until(
      [&] { return count_matching(equal, [&](std::string_view line) { return message_of(line) == text; }) >= count; },
      timeout, std::to_string(count) + " log line(s) whose message is " + quoted(text));
}

bool ServerProcess::wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for_lines(text, 1, timeout);
}

bool ServerProcess::wait_until_serving(std::chrono::milliseconds timeout) {
  return wait_for_line("Server started on port", timeout);
}

std::vector<std::string> ServerProcess::messages() {
  std::vector<std::string> result;
  for (const std::string& line : lines()) result.push_back(message_of(line));
  return result;
}

}  // namespace korvane::test
