#pragma once
// The options every network command takes: where the server is and how
// long to wait for it.

#include <string>
#include <string_view>

#include <korvane/client.h>

namespace CLI {
class App;
}

namespace korvane::cli {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 6767;
  double timeout_seconds = 2;

  korvane::Timeout timeout() const;
  // Connects within the timeout; throws korvane::Error naming the address.
  korvane::Connection connect() const;
};

// Adds --host, --port (KORVANE_PORT when set) and --timeout to `command`,
// with the values in `options` as defaults; `timeout_help` says what the
// timeout bounds.
void add_server_options(CLI::App& command, ServerOptions& options,
                        const std::string& timeout_help = "Seconds to wait for the connection and for each reply");

}  // namespace korvane::cli
