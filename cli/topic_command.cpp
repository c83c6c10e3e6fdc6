/*
 * Looks up each name given to the `topic` command over one connection and prints its key before
 * asking for the next, so an exception part way leaves the earlier lines written.
 */
#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/output.h"

namespace korvane::cli {

namespace {

struct TopicOptions {
  ServerOptions server;
  std::vector<std::string> names;
};

void run_topic(const TopicOptions& options) {
  auto connection = options.server.connect();
  for (const auto& name : options.names) {
    const TopicKey key = connection.topic_key(name, options.server.timeout());
    write_out(name + '\t' + std::to_string(key) + '\n');
  }
  // Reached only once every lookup and write has succeeded; an exception, such as ReaderGone from
  // write_out(), skips it.
  connection.disconnect(options.server.timeout());
}

}  // namespace

void add_topic_command(CLI::App& app) {
  // Shared with the callback, whose copy keeps the fields CLI11 parses into alive after this
  // function returns.
  auto options = std::make_shared<TopicOptions>();
  auto* command = app.add_subcommand("topic", "Print the key of each topic name (NAME<TAB>KEY per line)");
  command->add_option("NAME", options->names, "Topic names")->required();
  add_server_options(*command, options->server);
  command->footer(
      "The server gives a name its key when the name is first asked for,\n"
      "so a name always has the same key while the server runs.\n\n"
      "Example:\n"
      "  korvane topic news weather");
  command->callback([options] { run_topic(*options); });
}

}  // namespace korvane::cli
