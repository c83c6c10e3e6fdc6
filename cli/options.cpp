#include "cli/options.h"

#include "client/port_setting.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>

namespace korvane::cli {

korvane::Timeout ServerOptions::timeout() const {
  // At least a millisecond: a zero deadline would fail every wait at once.
  return korvane::Timeout{std::max<long long>(1, std::llround(timeout_seconds * 1000))};
}

std::uint16_t ServerOptions::port_number() const {
  if (port_option != nullptr && port_option->count() > 0) return static_cast<std::uint16_t>(port);
  const char* text = std::getenv("KORVANE_PORT");
  if (text == nullptr) return static_cast<std::uint16_t>(port);
  try {
    return client_port_from_setting(text);
  } catch (const std::invalid_argument& e) {
    throw CLI::ValidationError(std::string(e.what()) + "; give --port or fix the variable");
  }
}

korvane::Connection ServerOptions::connect() const {
  return korvane::Connection::connect(host, port_number(), timeout());
}

namespace {

// A day: long enough for any wait a person means, and far from the limits
// of the clock arithmetic behind every deadline.
constexpr int max_timeout_seconds = 86400;

// CLI11's own positive-number check names the largest double in its message.
const CLI::Validator more_than_zero(
    [](const std::string& value) -> std::string {
      try {
        const double seconds = std::stod(value);
        if (!(seconds > 0)) return "must be more than 0 seconds";
        if (!(seconds <= max_timeout_seconds)) return "must be at most " + std::to_string(max_timeout_seconds) + " seconds";
      } catch (const std::exception&) {
        // Not a number: the conversion that follows says so.
      }
      return {};
    },
    "SECONDS");

}  // namespace

void add_server_options(CLI::App& command, ServerOptions& options, const std::string& timeout_help) {
  command.add_option("--host", options.host, "Server host name or IPv4 address")->capture_default_str();
  // Without --port, KORVANE_PORT: the server reads its port from the same
  // variable, so one export serves both. It is read only when needed, so a
  // value the server takes but a client cannot use (0) stands in the way of
  // nobody who gives --port.
  options.port_option = command.add_option("--port", options.port, "Server UDP port [KORVANE_PORT, else 6767]")
                            ->check(CLI::Range(1, 65535));
  command.add_option("--timeout", options.timeout_seconds, timeout_help)
      ->check(more_than_zero)
      ->capture_default_str();
}

}  // namespace korvane::cli
