#include "bridge/settings.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bridge/event_log.h"
#include "bridge/loop_guard.h"
#include "bridge/subject_mapping.h"

namespace korvane::bridge {

namespace {

// A day: long enough for any wait a person means, and far from the limits
// of the clock arithmetic behind every deadline.
constexpr double max_seconds = 86400;

const CLI::Validator seconds_at_least_zero(
    [](const std::string& value) -> std::string {
      try {
        const double seconds = std::stod(value);
        if (!(seconds >= 0 && seconds <= max_seconds)) return "must be between 0 and 86400 seconds";
      } catch (const std::exception&) {
        // Not a number: the conversion that follows says so.
      }
      return {};
    },
    "SECONDS");

const CLI::Validator seconds_more_than_zero(
    [](const std::string& value) -> std::string {
      try {
        const double seconds = std::stod(value);
        if (!(seconds > 0 && seconds <= max_seconds)) return "must be more than 0 and at most 86400 seconds";
      } catch (const std::exception&) {
      }
      return {};
    },
    "SECONDS");

void set_server(Settings& settings, const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw CLI::ValidationError("--server", "expected HOST:PORT, got '" + text + "'");
  const std::string port_text = text.substr(colon + 1);
  const bool digits = !port_text.empty() && port_text.size() <= 5 &&
                      std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const int port = digits ? std::stoi(port_text) : 0;
  if (port < 1 || port > 65535) throw CLI::ValidationError("--server", "the port must be a number from 1 to 65535, got '" + port_text + "'");
  settings.korvane_host = text.substr(0, colon);
  settings.korvane_port = static_cast<std::uint16_t>(port);
}

// nats:// and tls:// URLs, or a bare HOST:PORT; none may carry a user or a
// password, which `ps` would show. The URL is not repeated in the message
// for that reason.
std::string url_problem(const std::string& url) {
  if (url.empty()) return "an empty NATS URL";
  const std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string::npos) {
    const std::string scheme = url.substr(0, scheme_end);
    if (scheme != "nats" && scheme != "tls") return "a NATS URL must start with nats:// or tls://";
  }
  const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = url.find('/', authority);
  if (url.substr(authority, authority_end - authority).find('@') != std::string::npos) {
    return "a NATS URL may not hold a user, password or token: give them with --nats-user, "
           "KORVANE_BRIDGE_NATS_PASSWORD(_FILE) or KORVANE_BRIDGE_NATS_TOKEN(_FILE)";
  }
  return {};
}

const CLI::Validator nats_url(url_problem, "URL");

std::string read_secret(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SecretFileError("cannot read the NATS " + std::string(what) + " file " + path + ": " + std::strerror(errno));
  std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw SecretFileError("cannot read the NATS " + std::string(what) + " file " + path);
  // Files written by editors and `echo` end with a line feed that is not
  // part of the secret.
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  if (secret.empty()) throw SecretFileError("the NATS " + std::string(what) + " file " + path + " is empty");
  return secret;
}

// The value of `variable`, which is then gone from the environment: a
// process the bridge or a library starts does not inherit it, and its
// bytes are overwritten where they were, because /proc/PID/environ shows
// the environment the process started with whatever environ holds now.
std::optional<std::string> take_variable(const char* variable) {
  char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  std::string taken(value);
  std::memset(value, 0, taken.size());
  unsetenv(variable);
  return taken;
}

// One secret from its variable or its file, never both.
std::optional<std::string> secret_of(const char* variable, const std::string& file, const char* what) {
  std::optional<std::string> value = take_variable(variable);
  if (value && value->empty()) value.reset();
  if (value && !file.empty()) {
    throw SettingsError(std::string("the NATS ") + what + " is given twice: in " + variable + " and in the file " + file);
  }
  if (value) return value;
  if (!file.empty()) return read_secret(file, what);
  return std::nullopt;
}

std::vector<std::string> split_topics(const std::string& list) {
  std::vector<std::string> names;
  std::string name;
  std::istringstream in(list);
  while (std::getline(in, name, ',')) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

}  // namespace

std::string host_of_url(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::size_t end = std::min(url.find('/', start), url.size());
  if (const std::size_t at = url.rfind('@', end); at != std::string::npos && at >= start) start = at + 1;
  std::string host;
  if (start < end && url[start] == '[') {
    const std::size_t bracket = url.find(']', start);
    host = url.substr(start + 1, (bracket == std::string::npos || bracket > end ? end : bracket) - start - 1);
  } else {
    const std::size_t colon = url.rfind(':', end);
    if (colon != std::string::npos && colon >= start) end = colon;
    host = url.substr(start, end - start);
  }
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

bool Settings::nats_tls() const {
  return !nats_ca_file.empty() ||
         std::any_of(nats_urls.begin(), nats_urls.end(), [](const std::string& url) { return url.starts_with("tls://"); });
}

void add_options(CLI::App& app, Settings& settings) {
  // A setting given twice takes its last value, as a drop-in or a wrapper
  // script that adds to a command line expects.
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  app.add_option_function<std::string>(
         "--server", [&settings](const std::string& text) { set_server(settings, text); },
         "The Korvane server to bridge, HOST:PORT")
      ->envname("KORVANE_BRIDGE_SERVER")
      ->multi_option_policy(last)
      ->default_str(settings.korvane_host + ":" + std::to_string(settings.korvane_port));
  app.add_option("--nats", settings.nats_urls,
                 "NATS servers to connect to, comma-separated (nats://HOST:PORT or tls://HOST:PORT); the "
                 "library fails over between them and the servers they announce")
      ->envname("KORVANE_BRIDGE_NATS")
      ->delimiter(',')
      ->check(nats_url)
      ->capture_default_str();
  app.add_option("--topic", settings.topics,
                 "A topic to bridge (repeat for more); KORVANE_BRIDGE_TOPICS takes a comma-separated list")
      ->allow_extra_args(false);
  app.add_option_function<std::string>(
         "--direction",
         [&settings](const std::string& text) {
           settings.direction = text == "export"   ? Direction::export_only
                                : text == "import" ? Direction::import_only
                                                   : Direction::both;
         },
         "both, export (Korvane to NATS only) or import (NATS to Korvane only)")
      ->envname("KORVANE_BRIDGE_DIRECTION")
      ->multi_option_policy(last)
      ->check(CLI::IsMember({"both", "export", "import"}))
      ->default_str("both");
  app.add_option("--subject-prefix", settings.subject_prefix,
                 "What every NATS subject starts with; empty, or tokens each followed by '.'")
      ->envname("KORVANE_BRIDGE_SUBJECT_PREFIX")
      ->multi_option_policy(last)
      ->capture_default_str();
  app.add_option("--status-interval", settings.status_interval_seconds,
                 "Seconds between status lines; 0 for one at exit only")
      ->envname("KORVANE_BRIDGE_STATUS_INTERVAL")
      ->multi_option_policy(last)
      ->check(seconds_at_least_zero)
      ->capture_default_str();
  app.add_option("--timeout", settings.timeout_seconds,
                 "Seconds to wait for a connection or a reply, on either side, and when stopping for "
                 "the last messages to come from NATS and for the last ones to reach it")
      ->envname("KORVANE_BRIDGE_TIMEOUT")
      ->multi_option_policy(last)
      ->check(seconds_more_than_zero)
      ->capture_default_str();
  app.add_option("--reconnect-buffer", settings.reconnect_buffer_bytes,
                 "Bytes of NATS publications kept while NATS is unreachable; beyond it they are dropped "
                 "and counted")
      ->envname("KORVANE_BRIDGE_RECONNECT_BUFFER")
      ->multi_option_policy(last)
      ->check(CLI::Range(std::size_t{1}, std::size_t{INT_MAX}))
      ->capture_default_str();
  app.add_option("--nats-user", settings.nats_user,
                 "NATS user name; its password comes from KORVANE_BRIDGE_NATS_PASSWORD or a file")
      ->envname("KORVANE_BRIDGE_NATS_USER")
      ->multi_option_policy(last);
  app.add_option("--nats-password-file", settings.nats_password_file, "File holding the NATS password")
      ->envname("KORVANE_BRIDGE_NATS_PASSWORD_FILE")
      ->multi_option_policy(last);
  app.add_option("--nats-token-file", settings.nats_token_file,
                 "File holding a NATS token (instead of KORVANE_BRIDGE_NATS_TOKEN)")
      ->envname("KORVANE_BRIDGE_NATS_TOKEN_FILE")
      ->multi_option_policy(last);
  app.add_option("--nats-ca", settings.nats_ca_file,
                 "CA certificates (PEM) to verify the NATS servers with; implies TLS")
      ->envname("KORVANE_BRIDGE_NATS_CA")
      ->multi_option_policy(last);
  app.add_option("--nats-tls-hostname", settings.nats_tls_hostname,
                 "With TLS, the name every NATS server's certificate must carry; by default the host of the "
                 "NATS URLs, which must then all name the same one")
      ->envname("KORVANE_BRIDGE_NATS_TLS_HOSTNAME")
      ->multi_option_policy(last);
}

void complete_settings(Settings& settings) {
  if (settings.topics.empty()) {
    if (const char* list = std::getenv("KORVANE_BRIDGE_TOPICS")) settings.topics = split_topics(list);
  }
  if (settings.topics.empty()) throw SettingsError("no topic to bridge: give --topic NAME or KORVANE_BRIDGE_TOPICS");

  std::vector<std::string> distinct;
  for (auto& name : settings.topics) {
    if (name == announcement_topic) {
      throw SettingsError("the topic " + std::string(announcement_topic) +
                          " is where bridges announce themselves; it cannot be bridged");
    }
    if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(std::move(name));
  }
  settings.topics = std::move(distinct);

  if (const auto problem = prefix_problem(settings.subject_prefix)) {
    throw SettingsError(*problem + ": '" + printable(settings.subject_prefix) + "'");
  }
  const SubjectMapping mapping(settings.subject_prefix);
  for (const auto& name : settings.topics) {
    const std::size_t size = mapping.subject_of(name).size();
    if (size > max_subject_size) {
      throw SettingsError("the topic '" + printable(name.substr(0, 40)) + (name.size() > 40 ? "…" : "") +
                          "' (" + std::to_string(name.size()) + " bytes) maps to a NATS subject of " +
                          std::to_string(size) + " bytes; NATS takes at most " + std::to_string(max_subject_size));
    }
  }

  settings.nats_password = secret_of("KORVANE_BRIDGE_NATS_PASSWORD", settings.nats_password_file, "password");
  settings.nats_token = secret_of("KORVANE_BRIDGE_NATS_TOKEN", settings.nats_token_file, "token");
  if (settings.nats_password && settings.nats_token) {
    throw SettingsError("a NATS password and a NATS token are both given; NATS takes one or the other");
  }
  if (settings.nats_password && settings.nats_user.empty()) {
    throw SettingsError("a NATS password is given without a user: add --nats-user or KORVANE_BRIDGE_NATS_USER");
  }
  if (!settings.nats_user.empty() && !settings.nats_password) {
    throw SettingsError("the NATS user " + settings.nats_user +
                        " has no password: set KORVANE_BRIDGE_NATS_PASSWORD or --nats-password-file");
  }

  // A certificate that a trusted CA signed for some other host proves
  // nothing about this one: with TLS, the server's name is always checked.
  if (settings.nats_tls() && settings.nats_tls_hostname.empty()) {
    std::vector<std::string> hosts;
    for (const auto& url : settings.nats_urls) {
      std::string host = host_of_url(url);
      if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
    }
    const char* remedy = "set --nats-tls-hostname (KORVANE_BRIDGE_NATS_TLS_HOSTNAME) to the name their certificates carry";
    if (hosts.size() > 1) {
      std::string listed;
      for (const auto& host : hosts) listed += (listed.empty() ? "" : ", ") + host;
      throw SettingsError("the NATS URLs name different hosts (" + listed +
                          "), and TLS checks every server's certificate against one name: " + remedy);
    }
    if (hosts.front().empty()) {
      throw SettingsError(std::string("a NATS URL names no host to check the servers' TLS certificates against: ") +
                          remedy);
    }
    settings.nats_tls_hostname = hosts.front();
  }
}

}  // namespace korvane::bridge
