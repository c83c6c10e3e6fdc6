#include "client/cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

namespace korvane::cli {

client::Timeout ServerOptions::timeout() const {
  // At least a millisecond: a zero deadline would fail every wait at once.
  return client::Timeout{std::max<long long>(1, std::llround(timeout_seconds * 1000))};
}

client::Connection ServerOptions::connect() const {
  return client::Connection::connect(host, static_cast<std::uint16_t>(port), timeout());
}

namespace {

// CLI11's own positive-number check names the largest double in its message.
const CLI::Validator more_than_zero(
    [](const std::string& value) -> std::string {
      try {
        if (std::stod(value) <= 0) return "must be more than 0 seconds";
      } catch (const std::exception&) {
        // Not a number: the conversion that follows says so.
      }
      return {};
    },
    "SECONDS>0");

}  // namespace

void add_server_options(CLI::App& command, ServerOptions& options) {
  command.add_option("--host", options.host, "Server host name or IPv4 address")->capture_default_str();
  // The server reads its port from the same variable, so one export serves both.
  command.add_option("--port", options.port, "Server UDP port")
      ->envname("KORVANE_PORT")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  command.add_option("--timeout", options.timeout_seconds, "Seconds to wait for the connection and for each reply")
      ->check(more_than_zero)
      ->capture_default_str();
}

}  // namespace korvane::cli
