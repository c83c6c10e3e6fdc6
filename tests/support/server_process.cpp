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

bool ServerProcess::wait_for_lines(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
  return wait_until([&] { return lines_containing(lines(), text) >= count; }, timeout);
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
