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
  std::optional<Connection> connection = options.server.connect();
  if (interrupted()) return;
  const auto subscriptions = subscribe_all(*connection, options);
  if (!subscriptions) return;

  const OutputFormat format = format_of(options.format);
  const bool prefix = subscriptions->size() > 1;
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
      while (auto delivery = connection->poll()) {
        ++received;
        const auto it = subscriptions->find(delivery->key);
        const std::string label =
            it != subscriptions->end() ? it->second.label : "key " + std::to_string(delivery->key);
        const bool named = it != subscriptions->end() && it->second.named;
        if (!output.push(format_message(format, label, named, delivery->key, delivery->payload, prefix))) {
          const std::size_t unwritten = output.pending_pieces() + 1;
          throw std::runtime_error("standard output is not being read: " + plural(received, "message") +
                                   " received, " + std::to_string(received - unwritten) + " written, " +
                                   std::to_string(output.pending_bytes() >> 20) + " MiB waiting");
        }
        if (options.count != 0 && received == options.count) break;
      }
      if (options.count != 0 && received == options.count) break;
      wait_for_work(*connection);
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
      "  korvane sub --key 3 --count 1 --format hex");
  command->callback([options] { run_sub(*options); });
}

}  // namespace korvane::cli
