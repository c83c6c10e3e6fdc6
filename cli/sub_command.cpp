#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/format.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/output.h"

namespace korvane::cli {

namespace {

// Output a paused reader (a pager, a terminal held with Ctrl-S) may leave
// unwritten before `sub` gives up on it: generous, so a pause costs
// nothing, and bounded, so a reader that never comes back cannot take the
// machine's memory.
constexpr std::size_t max_pending_output = 16 * 1024 * 1024;

struct SubOptions {
  ServerOptions server;
  std::vector<std::string> names;
  std::vector<TopicKey> keys;
  std::string format = "text";
  std::size_t count = 0;
  bool reconnect = false;
};

struct Subscription {
  std::string label;
  bool named;
};

OutputFormat format_of(const std::string& name) {
  if (name == "hex") return OutputFormat::hex;
  if (name == "json") return OutputFormat::json;
  return OutputFormat::text;
}

std::string plural(std::size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// With --reconnect, the library's service thread looks after the
// connection: a loss and a reconnection are each one line on standard
// error, written at once, while the messages keep to standard output.
Connection connect_reconnecting(const ServerOptions& server) {
  auto options = server.connect_options();
  options.reconnect = true;
  const std::string address = options.host + ":" + std::to_string(options.port);
  options.on_state = [address](ConnectionState state, const std::string&) {
    std::string line;
    if (state == ConnectionState::lost) line = "korvane: connection to " + address + " lost; reconnecting\n";
    if (state == ConnectionState::reconnected) line = "korvane: reconnected to " + address + "; subscriptions renewed\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  return Connection::connect(options);
}

// Waits until the connection has something to read, standard output's
// reader has gone, Ctrl-C, or the connection is due for servicing.
void wait_for_work(const Connection& connection) {
  pollfd fds[2] = {{connection.native_handle(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
  if (::poll(fds, 2, static_cast<int>(process_interval.count())) < 0 && errno != EINTR) {
    throw std::runtime_error(std::string("cannot wait for the network: ") + std::strerror(errno));
  }
}

// Subscribes and says so; the subscriptions by key, or nothing when Ctrl-C
// came first.
std::optional<std::map<TopicKey, Subscription>> subscribe_all(Connection& connection, const SubOptions& options) {
  // One subscription per key: a name given twice, or a name and its own
  // key, would otherwise show each message twice.
  std::map<TopicKey, Subscription> subscriptions;
  for (const auto& name : options.names) {
    subscriptions.try_emplace(connection.topic_key(name, options.server.timeout()), Subscription{name, true});
    if (interrupted()) return std::nullopt;
  }
  for (const TopicKey key : options.keys) {
    subscriptions.try_emplace(key, Subscription{"key " + std::to_string(key), false});
  }
  for (const auto& [key, subscription] : subscriptions) connection.subscribe(key);
  connection.sync(options.names.empty() ? sync_probe : std::string_view(options.names.front()),
                  options.server.timeout());
  if (interrupted()) return std::nullopt;

  std::string said;
  for (const auto& [key, subscription] : subscriptions) {
    said += "korvane: subscribed to " + subscription.label;
    said += subscription.named ? " (key " + std::to_string(key) + ")\n" : "\n";
  }
  // One write: whoever waits for these lines never sees half of one.
  std::fwrite(said.data(), 1, said.size(), stderr);
  return subscriptions;
}

void run_sub(const SubOptions& options) {
  if (options.names.empty() && options.keys.empty()) {
    throw CLI::ValidationError("TOPIC or --key is required");
  }
  // Installed first: Ctrl-C during set-up ends the command cleanly too.
  catch_interrupts();
  std::optional<Connection> connection =
      options.reconnect ? connect_reconnecting(options.server) : options.server.connect();
  if (interrupted()) return;
  const auto subscriptions = subscribe_all(*connection, options);
  if (!subscriptions) return;

  const OutputFormat format = format_of(options.format);
  const bool prefix = subscriptions->size() > 1;
  // A reconnection gives names new keys: a delivery is then told by its name.
  std::map<std::string, const Subscription*, std::less<>> by_name;
  for (const auto& [key, subscription] : *subscriptions) {
    if (subscription.named) by_name.emplace(subscription.label, &subscription);
  }
  const auto subscription_of = [&](const Delivery& delivery) -> const Subscription* {
    if (delivery.topic) {
      if (const auto it = by_name.find(*delivery.topic); it != by_name.end()) return it->second;
    }
    const auto it = subscriptions->find(delivery.key);
    return it != subscriptions->end() ? &it->second : nullptr;
  };
  OutputQueue output(max_pending_output);
  std::size_t received = 0;
  // Standard output is never written from here: a reader that pauses must
  // not keep this loop from servicing the connection, or the server drops
  // it. A lost connection still lets every message received be written.
  std::optional<Error> lost;
  try {
    while (!interrupted() && (options.count == 0 || received < options.count)) {
      output.check();
      if (output_closed()) throw ReaderGone();
      // Serviced in the background, the connection is waited on through
      // receive(); else through its socket, below.
      const Timeout wait = options.reconnect ? process_interval : Timeout{0};
      while (auto delivery = connection->receive(wait)) {
        ++received;
        const Subscription* subscription = subscription_of(*delivery);
        const std::string label = subscription ? subscription->label : "key " + std::to_string(delivery->key);
        const bool named = subscription && subscription->named;
        if (!output.push(format_message(format, label, named, delivery->key, delivery->payload, prefix))) {
          const std::size_t unwritten = output.pending_pieces() + 1;
          throw std::runtime_error("standard output is not being read: " + plural(received, "message") +
                                   " received, " + std::to_string(received - unwritten) + " written, " +
                                   std::to_string(output.pending_bytes() >> 20) + " MiB waiting");
        }
        if (options.count != 0 && received == options.count) break;
      }
      if (options.count != 0 && received == options.count) break;
      if (!options.reconnect) wait_for_work(*connection);
    }
  } catch (const Error& e) {
    lost = e;
  }
  // Said goodbye to before the output is waited for: the server need not
  // keep the slot while a reader catches up.
  connection.reset();
  output.finish();
  if (lost) throw *lost;
}

}  // namespace

void add_sub_command(CLI::App& app) {
  auto options = std::make_shared<SubOptions>();
  auto* command = app.add_subcommand("sub", "Subscribe to topics and print every message received");
  command->add_option("TOPIC", options->names, "Topic names to subscribe to");
  command->add_option("--key", options->keys, "Subscribe to a raw topic key as well (repeatable)")
      ->allow_extra_args(false);
  command->add_option("--format", options->format, "How to print each message: text, hex or json")
      ->check(CLI::IsMember({"text", "hex", "json"}))
      ->capture_default_str();
  command->add_option("--count", options->count, "Exit after this many messages (default: run until Ctrl-C)")
      ->check(CLI::Range(std::size_t{1}, std::numeric_limits<std::size_t>::max()));
  command->add_flag("--reconnect", options->reconnect,
                    "Keep subscribing across a loss of the server: reconnect, resolve the names again and "
                    "renew the subscriptions, saying so on standard error");
  add_server_options(*command, options->server);
  command->footer(
      "Output: text prints each message as a line, or as hex when it is not\n"
      "UTF-8 text without control characters; hex always prints hex; json\n"
      "prints one object per line with topic, key, size and the payload as\n"
      "text or base64. With more than one subscription, text and hex lines\n"
      "start with \"TOPIC: \" (\"key K: \" for a raw key).\n\n"
      "Examples:\n"
      "  korvane sub news\n"
      "  korvane sub news weather --format json\n"
      "  korvane sub --key 3 --count 1 --format hex\n"
      "  korvane sub news --reconnect");
  command->callback([options] { run_sub(*options); });
}

}  // namespace korvane::cli
