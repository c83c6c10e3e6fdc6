#pragma once
// The bridge's settings, from its command line and from environment
// variables (for the systemd unit's environment file). An option given on
// the command line wins over its variable.
//
// Every option and variable, with its default: option_table.h.
//
// A password or token is never taken from the command line, where `ps`
// would show it: only from its variable or from a file. Its variable is
// removed once read, so that nothing the bridge starts, and no reader of
// its environment, finds it there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace korvane::bridge {

enum class Direction { both, export_only, import_only };

struct Settings {
  std::string korvane_host = "127.0.0.1";
  std::uint16_t korvane_port = 6767;
  std::vector<std::string> nats_urls{"nats://127.0.0.1:4222"};
  // Distinct names, in the order given.
  std::vector<std::string> topics;
  Direction direction = Direction::both;
  std::string subject_prefix = "korvane.";
  // 0: a status line at exit only.
  double status_interval_seconds = 60;
  // Connecting and each reply, on both sides; and at exit, what NATS
  // still hands over and the flush.
  double timeout_seconds = 2;
  // How long a bridge waits for another's answer to its announcement.
  double announce_wait_seconds = 1;
  // Imports held until the Korvane server acknowledges them: in the
  // hand-over from NATS and in the client library.
  std::size_t import_budget_bytes = 64 * 1024 * 1024;
  // What NATS publications may wait in while the NATS connection is down.
  std::size_t reconnect_buffer_bytes = 8 * 1024 * 1024;
  // How often a round trip confirms what was exported.
  double confirm_interval_seconds = 0.1;
  // A NATS node that stops answering (hung, not crashed) is given up after
  // about ping interval x (max pings out + 1): 3 s by default.
  double nats_ping_interval_seconds = 1;
  int nats_max_pings_out = 2;
  std::string nats_user;
  std::string nats_password_file;
  std::string nats_token_file;
  // Filled by complete_settings() from the variables or the files.
  std::optional<std::string> nats_password;
  std::optional<std::string> nats_token;
  // A CA file to verify the NATS servers with; TLS is used when this is
  // set or a URL starts with tls://.
  std::string nats_ca_file;
  // With TLS, the name every NATS server's certificate must carry: as
  // given, or else the one host that all the URLs name (complete_settings()
  // fills it in).
  std::string nats_tls_hostname;

  bool exports() const { return direction != Direction::import_only; }
  bool operator==(const Settings&) const = default;
  bool imports() const { return direction != Direction::export_only; }
  bool nats_tls() const;
};

// A setting that cannot be used; main reports it like a usage error
// (exit status 2).
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest password or token file the bridge reads.
inline constexpr std::size_t max_secret_file_size = 4096;

// A secret file that cannot be read, or that is not fit to hold a secret
// (not a regular file, readable by group or others, over
// max_secret_file_size): a failure at start (exit status 1).
class SecretFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Adds the options of option_table.h to `app`, with `settings` as their
// defaults and their destination.
void add_options(CLI::App& app, Settings& settings);

// The paragraph of --help that names every variable, from option_table.h.
std::string variables_help();

// After `app` has parsed: takes what CLI11 does not (the topic list from
// its variable, the secrets from their variables and files, removing those
// variables) and checks the settings together (topics given and mappable,
// secrets not mixed, a name to check the NATS certificates against when
// TLS is used). Throws SettingsError and SecretFileError.
void complete_settings(Settings& settings);

// The name the bridge gives its NATS connection, so that an operator
// reading the NATS server's connection list can tell the bridges apart:
// "korvane-bridge@HOST (Korvane 127.0.0.1:6767)".
std::string nats_connection_name(const Settings& settings, const std::string& host);

// A NATS URL as the log shows it: the library reports a server reached
// over TLS as nats://, which would tell the reader that TLS is not used.
std::string shown_url(const std::string& url, bool tls);

// The host part of a NATS URL (nats://HOST:PORT, tls://HOST:PORT or
// HOST:PORT; an IPv6 address without its brackets), in lower case.
std::string host_of_url(const std::string& url);

}  // namespace korvane::bridge
