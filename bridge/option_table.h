#pragma once
// The bridge's settings, one row each: its option, its variable (for the
// systemd unit's environment file), its default and its help. add_options()
// builds the command line from it, --help's list of variables is made from
// it, and a unit test holds docs/bridge.md's table and
// packaging/bridge.env.example to it.

#include <string_view>

namespace korvane::bridge {

struct OptionRow {
  std::string_view option;    // "--server"; empty for a variable that has no option
  std::string_view argument;  // what follows the option in the docs: "HOST:PORT"
  std::string_view variable;  // "KORVANE_BRIDGE_SERVER"
  std::string_view default_text;  // as the docs give it: a value, "none", or what stands in for one
  std::string_view help;          // what --help says of the option
};

inline constexpr OptionRow option_table[] = {
    {"--server", "HOST:PORT", "KORVANE_BRIDGE_SERVER", "127.0.0.1:6767", "The Korvane server to bridge, HOST:PORT"},
    {"--nats", "URL,…", "KORVANE_BRIDGE_NATS", "nats://127.0.0.1:4222",
     "NATS servers to connect to, comma-separated (nats://HOST:PORT or tls://HOST:PORT); the "
     "library fails over between them and the servers they announce"},
    {"--topic", "NAME", "KORVANE_BRIDGE_TOPICS", "none",
     "A topic to bridge (repeat for more); KORVANE_BRIDGE_TOPICS takes a comma-separated list"},
    {"--direction", "D", "KORVANE_BRIDGE_DIRECTION", "both",
     "both, export (Korvane to NATS only) or import (NATS to Korvane only)"},
    {"--subject-prefix", "P", "KORVANE_BRIDGE_SUBJECT_PREFIX", "korvane.",
     "What every NATS subject starts with; empty, or tokens each followed by '.'"},
    {"--status-interval", "S", "KORVANE_BRIDGE_STATUS_INTERVAL", "60",
     "Seconds between status lines; 0 for one at exit only"},
    {"--timeout", "S", "KORVANE_BRIDGE_TIMEOUT", "2",
     "Seconds to wait for a connection or a reply, on either side, and when stopping for "
     "the last messages to come from NATS and for the last ones to reach it"},
    {"--announce-wait", "S", "KORVANE_BRIDGE_ANNOUNCE_WAIT", "1",
     "Seconds the bridge waits, after announcing itself on each connection to Korvane, for "
     "another bridge of the same server to answer, before it forwards anything"},
    {"--import-budget", "B", "KORVANE_BRIDGE_IMPORT_BUDGET", "67108864",
     "Bytes of imports the bridge holds until the Korvane server has acknowledged them: waiting to be "
     "published and published but not yet acknowledged; beyond it they are dropped and counted"},
    {"--reconnect-buffer", "B", "KORVANE_BRIDGE_RECONNECT_BUFFER", "8388608",
     "Bytes of NATS publications kept while NATS is unreachable; beyond it they are dropped "
     "and counted"},
    {"--confirm-interval", "S", "KORVANE_BRIDGE_CONFIRM_INTERVAL", "0.1",
     "Seconds between the round trips to NATS that confirm exports; an export counts as exported "
     "once confirmed"},
    {"--nats-ping-interval", "S", "KORVANE_BRIDGE_NATS_PING_INTERVAL", "1",
     "Seconds between pings to the NATS server"},
    {"--nats-max-pings-out", "N", "KORVANE_BRIDGE_NATS_MAX_PINGS_OUT", "2",
     "Pings the NATS server may leave unanswered; at one more the bridge gives the node up and fails over "
     "(after about ping interval x (N + 1))"},
    {"--nats-user", "U", "KORVANE_BRIDGE_NATS_USER", "none",
     "NATS user name; its password comes from KORVANE_BRIDGE_NATS_PASSWORD or a file"},
    {"--nats-password-file", "F", "KORVANE_BRIDGE_NATS_PASSWORD_FILE", "none", "File holding the NATS password"},
    // A secret is never taken from the command line, where `ps` would show it.
    {"", "", "KORVANE_BRIDGE_NATS_PASSWORD", "none", ""},
    {"--nats-token-file", "F", "KORVANE_BRIDGE_NATS_TOKEN_FILE", "none",
     "File holding a NATS token (instead of KORVANE_BRIDGE_NATS_TOKEN)"},
    {"", "", "KORVANE_BRIDGE_NATS_TOKEN", "none", ""},
    {"--nats-ca", "F", "KORVANE_BRIDGE_NATS_CA", "none",
     "CA certificates (PEM) to verify the NATS servers with; implies TLS"},
    {"--nats-tls-hostname", "N", "KORVANE_BRIDGE_NATS_TLS_HOSTNAME", "the host of the NATS URLs",
     "With TLS, the name every NATS server's certificate must carry; by default the host of the "
     "NATS URLs, which must then all name the same one"},
};

// The row of `option` ("--timeout"). Throws std::out_of_range for an
// option the table does not have.
const OptionRow& option_row(std::string_view option);

}  // namespace korvane::bridge
