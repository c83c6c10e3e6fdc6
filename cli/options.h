#pragma once
// The options every network command takes: where the server is and how
// long to wait for it.

#include <cstdint>
#include <string>

#include <korvane/client.h>

namespace CLI {
class App;
class Option;
}

namespace korvane::cli {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = korvane::default_port;
  double timeout_seconds = 2;
  const CLI::Option* port_option = nullptr;

  // --port when given, else KORVANE_PORT read as the server reads it (its
  // leading number: "7000abc" is 7000), else the default. Throws
  // CLI::ValidationError, naming KORVANE_PORT, when the variable holds no
  // port a client can use.
  std::uint16_t port_number() const;
  korvane::Timeout timeout() const;
  // Connects within the timeout; throws korvane::Error naming the address.
  korvane::Connection connect() const;
  // What connect() connects with, for a command that adds to it.
  korvane::ConnectOptions connect_options() const;
};

// Adds --host, --port (else KORVANE_PORT) and --timeout to `command`,
// with the values in `options` as defaults; `timeout_help` says what the
// timeout bounds.
void add_server_options(CLI::App& command, ServerOptions& options,
                        const std::string& timeout_help = "Seconds to wait for the connection and for each reply");

}  // namespace korvane::cli
