#pragma once
// The options every network command takes: where the server is and how
// long to wait for it.

#include <string>
#include <string_view>

#include "client/connection.h"

namespace CLI {
class App;
}

namespace korvane::cli {

// The name asked for when a command needs a round trip but has no topic name
// of its own (raw keys only): the server answers one client's messages in
// order, so its reply proves that everything sent before has taken effect.
// The first request for this name ever made registers it with the server
// for the rest of its run, using up one key; later ones cost nothing more.
inline constexpr std::string_view sync_probe = "korvane.sync";

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 6767;
  double timeout_seconds = 2;

  client::Timeout timeout() const;
  // Connects within the timeout; throws client::Error naming the address.
  client::Connection connect() const;
};

// Adds --host, --port (KORVANE_PORT when set) and --timeout to `command`.
void add_server_options(CLI::App& command, ServerOptions& options);

}  // namespace korvane::cli
