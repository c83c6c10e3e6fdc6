#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/cli/commands.h"
#include "client/cli/format.h"
#include "client/cli/options.h"

namespace korvane::cli {

namespace {

// How long one receive waits before the interrupt flag is looked at again.
constexpr korvane::Timeout receive_slice{100};

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) { interrupted = 1; }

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

void write_out(const std::string& line) {
  // Flushed per message, so a pipe sees each one as it arrives.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void run_sub(const SubOptions& options) {
  if (options.names.empty() && options.keys.empty()) {
    throw CLI::ValidationError("TOPIC or --key is required");
  }
  // Installed first: Ctrl-C during set-up ends the command cleanly too.
  std::signal(SIGINT, on_interrupt);
  auto connection = options.server.connect();
  if (interrupted != 0) return;

  // One subscription per key: a name given twice, or a name and its own
  // key, would otherwise show each message twice.
  std::map<TopicKey, Subscription> subscriptions;
  for (const auto& name : options.names) {
    subscriptions.try_emplace(connection.topic_key(name, options.server.timeout()), Subscription{name, true});
    if (interrupted != 0) return;
  }
  for (const TopicKey key : options.keys) {
    subscriptions.try_emplace(key, Subscription{"key " + std::to_string(key), false});
  }
  for (const auto& [key, subscription] : subscriptions) connection.subscribe(key);
  connection.sync(options.names.empty() ? sync_probe : std::string_view(options.names.front()),
                  options.server.timeout());
  if (interrupted != 0) return;

  std::string said;
  for (const auto& [key, subscription] : subscriptions) {
    said += "korvane: subscribed to " + subscription.label;
    said += subscription.named ? " (key " + std::to_string(key) + ")\n" : "\n";
  }
  // One write: whoever waits for these lines never sees half of one.
  std::fwrite(said.data(), 1, said.size(), stderr);

  const OutputFormat format = format_of(options.format);
  const bool prefix = subscriptions.size() > 1;
  std::size_t received = 0;
  while (interrupted == 0 && (options.count == 0 || received < options.count)) {
    const auto delivery = connection.receive(receive_slice);
    if (!delivery) continue;
    ++received;
    const auto it = subscriptions.find(delivery->key);
    const std::string label = it != subscriptions.end() ? it->second.label : "key " + std::to_string(delivery->key);
    const bool named = it != subscriptions.end() && it->second.named;
    write_out(format_message(format, label, named, delivery->key, delivery->payload, prefix));
  }
  // The connection's destructor says goodbye to the server; a subscriber
  // has nothing in flight that could be lost.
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
