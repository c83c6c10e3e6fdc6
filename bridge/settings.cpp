/*
 * Turns command-line options, environment variables and secret files into one Settings object that
 * has been checked as a whole. add_options() binds each option to a field of the caller's
 * Settings; CLI11's parse then fills those fields and runs the checks that need a single value
 * only. complete_settings() has to come after the parse, because it compares fields with one
 * another, reads the secrets and derives the TLS host name. A bad single value surfaces as a CLI11
 * validation error, a bad combination as SettingsError and an unfit secret file as
 * SecretFileError. The URL and help functions read the same settings and option table without
 * changing them.
 */
#include "bridge/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "bridge/event_log.h"
#include "bridge/loop_guard.h"
#include "bridge/option_table.h"
#include "bridge/subject_mapping.h"
#include "cli/seconds_option.h"

namespace korvane::bridge {

namespace {

// Splits at the last colon, so a host that holds colons itself keeps them: "[::1]:6767" gives host
// "[::1]" and port 6767. Neither field is written until both parts have passed, so a refused value
// leaves the settings as they were.
void set_server(Settings& settings, const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw CLI::ValidationError("--server", "expected HOST:PORT, got '" + text + "'");
  const std::string port_text = text.substr(colon + 1);
  // At most five digits go to std::stoi, which therefore cannot overflow or stop at a stray
  // character. Anything else becomes 0 and is refused by the range check below, which also catches
  // five-digit values such as 70000.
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
  // As a CLI11 validator, this returns the text of the problem, and an empty string means the URL
  // is accepted.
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

// A secret file is read only when it is one: a regular file (not a pipe,
// a device or a directory, which could block or never end), that neither
// group nor others may read, and of a secret's size. Its mode and size are
// those of the file opened, so nothing can be swapped in between.
std::string read_secret(const std::string& path, const char* what) {
  const std::string named = "the NATS " + std::string(what) + " file " + path;
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw SecretFileError("cannot read " + named + ": " + std::strerror(errno));
  // Closes the descriptor on every way out, including the many throws below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw SecretFileError("cannot read " + named + ": " + std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw SecretFileError(named + " is not a regular file");
  // The message names the wider audience first: mode 0644 is reported as readable by others, 0640
  // as readable by its group.
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    // The mask leaves at most four octal digits, so the text and its terminator take five of the
    // eight bytes.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    throw SecretFileError(named + " can be read by " + ((status.st_mode & S_IROTH) != 0 ? "others" : "its group") +
                          " (mode " + mode + "): make it readable by its owner only (chmod 600)");
  }
  if (status.st_size > static_cast<off_t>(max_secret_file_size)) {
    throw SecretFileError(named + " is larger than " + std::to_string(max_secret_file_size / 1024) +
                          " KiB: it cannot be a password or token");
  }
  // At most one byte past the limit: a file that grew after fstat() is
  // refused without reading on.
  std::string secret(max_secret_file_size + 1, '\0');
  std::size_t got = 0;
  // read() may return less than was asked for, so the loop goes on until end of file or a full
  // buffer. An interrupted call is repeated and counts as neither data nor failure.
  while (got < secret.size()) {
    const ssize_t n = ::read(fd, secret.data() + got, secret.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SecretFileError("cannot read " + named + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The buffer holds 4097 bytes, so 4096 bytes read is still within the limit and 4097 shows that
  // there was more than allowed.
  if (got > max_secret_file_size) {
    throw SecretFileError(named + " is larger than " + std::to_string(max_secret_file_size / 1024) +
                          " KiB: it cannot be a password or token");
  }
  secret.resize(got);
  // Files written by editors and `echo` end with a line feed that is not
  // part of the secret.
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  if (secret.empty()) throw SecretFileError(named + " is empty");
  return secret;
}

// The value of `variable`, which is then gone from the environment: a
// process the bridge or a library starts does not inherit it, and its
// bytes are overwritten where they were, because /proc/PID/environ shows
// the environment the process started with whatever environ holds now.
std::optional<std::string> take_variable(const char* variable) {
  char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  // getenv() points into the environment itself, so the value has to be copied before those bytes
  // are zeroed, and zeroed while the pointer is still known to be valid, before unsetenv().
  std::string taken(value);
  std::memset(value, 0, taken.size());
  unsetenv(variable);
  return taken;
}

// One secret from its variable or its file, never both.
std::optional<std::string> secret_of(const char* variable, const std::string& file, const char* what) {
  // The variable is taken before anything is decided, so it leaves the environment even when the
  // call ends in an error. One that is set but empty counts as not given, and the file may then
  // supply the secret.
  std::optional<std::string> value = take_variable(variable);
  if (value && value->empty()) value.reset();
  if (value && !file.empty()) {
    throw SettingsError(std::string("the NATS ") + what + " is given twice: in " + variable + " and in the file " + file);
  }
  if (value) return value;
  if (!file.empty()) return read_secret(file, what);
  return std::nullopt;
}

// Empty pieces are dropped, but spaces are kept: "a,,b" gives "a" and "b", while "a, b" gives "a"
// and " b".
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
  // Any user part is skipped: the host starts after the last '@' of the authority. The comparison
  // with start ignores an '@' found further to the left.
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
  // Lower case lets complete_settings() treat "N1" and "n1" as one host. The unsigned char
  // parameter matters, because std::tolower is undefined for negative values.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

std::string nats_connection_name(const Settings& settings, const std::string& host) {
  return "korvane-bridge@" + host + " (Korvane " + settings.korvane_host + ":" + std::to_string(settings.korvane_port) +
         ")";
}

std::string shown_url(const std::string& url, bool tls) {
  if (tls && url.starts_with("nats://")) return "tls://" + url.substr(7);
  return url;
}

bool Settings::nats_tls() const {
  return !nats_ca_file.empty() ||
         std::any_of(nats_urls.begin(), nats_urls.end(), [](const std::string& url) { return url.starts_with("tls://"); });
}

// Throws for a name the table lacks. add_options() looks up every option it registers, so an
// option without a row fails while the options are being set up, not later during use.
const OptionRow& option_row(std::string_view option) {
  for (const OptionRow& row : option_table) {
    if (row.option == option) return row;
  }
  throw std::out_of_range("no bridge option " + std::string(option));
}

namespace {

std::string help_of(std::string_view option) { return std::string(option_row(option).help); }

// The option's variable, and its last value when given twice: a drop-in or
// a wrapper script that adds to a command line expects the last to win.
CLI::Option* from_row(CLI::Option* option) {
  // The option's own registered name is the key into the table, so it has to match the row's
  // spelling exactly.
  return option->envname(std::string(option_row(option->get_name()).variable))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace

// The callbacks and bindings hold references to `settings`, which must therefore outlive the
// parse. The defaults shown in --help are taken from its values at this moment.
void add_options(CLI::App& app, Settings& settings) {
  from_row(app.add_option_function<std::string>(
               "--server", [&settings](const std::string& text) { set_server(settings, text); }, help_of("--server")))
      ->default_str(settings.korvane_host + ":" + std::to_string(settings.korvane_port));
  // Every value given counts, so --nats keeps CLI11's policy for lists.
  app.add_option("--nats", settings.nats_urls, help_of("--nats"))
      ->envname(std::string(option_row("--nats").variable))
      ->delimiter(',')
      ->check(nats_url)
      ->capture_default_str();
  // KORVANE_BRIDGE_TOPICS is a comma-separated list that complete_settings()
  // reads, so that a name with a comma needs --topic.
  app.add_option("--topic", settings.topics, help_of("--topic"))->allow_extra_args(false);
  from_row(app.add_option_function<std::string>(
               "--direction",
               [&settings](const std::string& text) {
                 // Any other text would fall through to both; the IsMember check runs before this
                 // callback and keeps such text out.
                 settings.direction = text == "export"   ? Direction::export_only
                                      : text == "import" ? Direction::import_only
                                                         : Direction::both;
               },
               help_of("--direction")))
      ->check(CLI::IsMember({"both", "export", "import"}))
      ->default_str("both");
  // The prefix is not checked here; complete_settings() does that, together with the subjects it
  // produces.
  from_row(app.add_option("--subject-prefix", settings.subject_prefix, help_of("--subject-prefix")))
      ->capture_default_str();
  // Zero is allowed for this interval alone, where it means a status line at exit only. The other
  // durations refuse it.
  from_row(app.add_option("--status-interval", settings.status_interval_seconds, help_of("--status-interval")))
      ->check(cli::seconds_up_to_a_day(cli::ZeroSeconds::allowed))
      ->capture_default_str();
  from_row(app.add_option("--timeout", settings.timeout_seconds, help_of("--timeout")))
      ->check(cli::seconds_up_to_a_day(cli::ZeroSeconds::refused))
      ->capture_default_str();
  from_row(app.add_option("--announce-wait", settings.announce_wait_seconds, help_of("--announce-wait")))
      ->check(cli::seconds_up_to_a_day(cli::ZeroSeconds::refused))
      ->capture_default_str();
  // From 64 KiB to 1 TiB.
  from_row(app.add_option("--import-budget", settings.import_budget_bytes, help_of("--import-budget")))
      ->check(CLI::Range(std::size_t{64 * 1024}, std::size_t{1} << 40))
      ->capture_default_str();
  // The upper limit keeps the value within an int.
  from_row(app.add_option("--reconnect-buffer", settings.reconnect_buffer_bytes, help_of("--reconnect-buffer")))
      ->check(CLI::Range(std::size_t{1}, std::size_t{INT_MAX}))
      ->capture_default_str();
  from_row(app.add_option("--confirm-interval", settings.confirm_interval_seconds, help_of("--confirm-interval")))
      ->check(cli::seconds_up_to_a_day(cli::ZeroSeconds::refused))
      ->capture_default_str();
  from_row(app.add_option("--nats-ping-interval", settings.nats_ping_interval_seconds, help_of("--nats-ping-interval")))
      ->check(cli::seconds_up_to_a_day(cli::ZeroSeconds::refused))
      ->capture_default_str();
  from_row(app.add_option("--nats-max-pings-out", settings.nats_max_pings_out, help_of("--nats-max-pings-out")))
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  // These options carry a user name and file paths, never a secret. Which of them may be combined
  // is decided in complete_settings().
  from_row(app.add_option("--nats-user", settings.nats_user, help_of("--nats-user")));
  from_row(app.add_option("--nats-password-file", settings.nats_password_file, help_of("--nats-password-file")));
  from_row(app.add_option("--nats-token-file", settings.nats_token_file, help_of("--nats-token-file")));
  from_row(app.add_option("--nats-ca", settings.nats_ca_file, help_of("--nats-ca")));
  from_row(app.add_option("--nats-tls-hostname", settings.nats_tls_hostname, help_of("--nats-tls-hostname")));
}

std::string variables_help() {
  std::string text =
      "Every option has a variable of its own, for the systemd unit's environment file; an option given wins "
      "over its variable:";
  for (const OptionRow& row : option_table) {
    // A row without an option has no place in a list of options' variables.
    if (row.option.empty()) continue;
    text += ' ';
    text += row.variable;
    if (row.option == "--topic") text += " (comma-separated names)";
    text += ',';
  }
  // Turns the comma after the last name into the full stop of the sentence.
  text.back() = '.';
  text += " A NATS password or token is never taken from the command line: set KORVANE_BRIDGE_NATS_PASSWORD or "
          "KORVANE_BRIDGE_NATS_TOKEN, or name a file.";
  // Folded to the width of the rest of --help.
  std::string folded;
  std::string line;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    // The 1 is the space before the word: a line of 70 characters still takes a word of 9, making
    // 80, but not one of 10. A word is never split, so one longer than 80 gets a line to itself.
    if (!line.empty() && line.size() + 1 + word.size() > 80) {
      folded += line + '\n';
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  folded += line;
  return folded;
}

// Fills `settings` step by step, so after a throw it may be partly changed and should not be used.
void complete_settings(Settings& settings) {
  // The variable is read only when no --topic was given; the two lists are never merged.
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
    // The first occurrence keeps its place, so "a,b,a" becomes "a", "b". Order and uniqueness
    // matter because the two sides name a topic by its index in this list. Moving the name out is
    // harmless, as the old list is replaced right after the loop.
    if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(std::move(name));
  }
  settings.topics = std::move(distinct);

  // Checked before the mapping is built, because SubjectMapping's constructor reports a bad prefix
  // as std::invalid_argument rather than SettingsError.
  if (const auto problem = prefix_problem(settings.subject_prefix)) {
    throw SettingsError(*problem + ": '" + printable(settings.subject_prefix) + "'");
  }
  const SubjectMapping mapping(settings.subject_prefix);
  for (const auto& name : settings.topics) {
    // The size of the subject counts, not that of the name, since an escaped byte takes three. The
    // limit is 4096 - 4 - 1 - 20 - 2 = 4069 bytes; with the 8-byte default prefix, 4061 plain
    // bytes fit, but only 1353 escaped ones.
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
  // This also refuses a user given with a token. What passes is a user with a password, a token
  // alone, or no credentials at all.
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
