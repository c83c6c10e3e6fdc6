#include "cli/options.h"

#include "cli/seconds_option.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace korvane::cli {

korvane::Timeout ServerOptions::timeout() const {
  // At least a millisecond: a zero deadline would fail every wait at once.
  return korvane::Timeout{std::max<long long>(1, std::llround(timeout_seconds * 1000))};
}

std::uint16_t ServerOptions::port_number() const {
  if (port_option != nullptr && port_option->count() > 0) return static_cast<std::uint16_t>(port);
  if (std::getenv("KORVANE_PORT") == nullptr) return static_cast<std::uint16_t>(port);
  try {
    return port_from_environment();
  } catch (const Error& e) {
    throw CLI::ValidationError(std::string(e.what()) + "; give --port or fix the variable");
  }
}

korvane::ConnectOptions ServerOptions::connect_options() const {
  korvane::ConnectOptions options;
  options.host = host;
  options.port = port_number();
  options.timeout = timeout();
  return options;
}

korvane::Connection ServerOptions::connect() const { return korvane::Connection::connect(connect_options()); }

void add_server_options(CLI::App& command, ServerOptions& options, const std::string& timeout_help) {
  command.add_option("--host", options.host, "Server host name or IPv4 address")->capture_default_str();
  // Without --port, KORVANE_PORT: the server reads its port from the same
  // variable, so one export serves both. It is read only when needed, so a
  // value the server takes but a client cannot use (0) stands in the way of
  // nobody who gives --port.
  options.port_option = command.add_option("--port", options.port, "Server UDP port [KORVANE_PORT, else 6767]")
                            ->check(CLI::Range(1, 65535));
  command.add_option("--timeout", options.timeout_seconds, timeout_help)
      ->check(seconds_up_to_a_day(ZeroSeconds::refused))
      ->capture_default_str();
}

}  // namespace korvane::cli
