// korvane: the command-line client of the bus.

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>

#include "cli/commands.h"
#include "cli/output.h"
#include <korvane/client.h>

namespace {

// The command a usage error belongs to, for the hint that follows it.
std::string command_path(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* command = &app; !command->get_subcommands().empty();) {
    command = command->get_subcommands().front();
    path += " " + command->get_name();
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::cli::ignore_sigpipe();
  CLI::App app{"Publish and subscribe on a Korvane message bus.", "korvane"};
  app.set_version_flag("--version", "korvane " KORVANE_VERSION_STRING, "Print the version and exit");
  app.require_subcommand(1);
  app.footer(
      "topic, sub, pub, record and play take --host, --port and --timeout;\n"
      "`korvane COMMAND --help` "
      "shows each command's options.\n\n"
      "Examples:\n"
      "  korvane sub news                 # print what arrives on news, until Ctrl-C\n"
      "  korvane pub news hello           # publish one message on news\n"
      "  korvane topic news               # print the key of news\n"
      "  korvane record -o news.db news   # record news into an SQLite file, until Ctrl-C\n"
      "  korvane play news.db             # publish it again, with its timing");
  korvane::cli::add_topic_command(app);
  korvane::cli::add_sub_command(app);
  korvane::cli::add_pub_command(app);
  korvane::cli::add_bench_command(app);
  korvane::cli::add_record_command(app);
  korvane::cli::add_play_command(app);

  // The commands run from their callbacks, inside parse().
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::RuntimeError& e) {
    // CLI11's way for a command to end with a status of its own; it has
    // said what it had to say.
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    std::cerr << "korvane: " << e.what() << "\nRun '" << command_path(app) << " --help' for usage.\n";
    return 2;
  } catch (const korvane::cli::ReaderGone&) {
    // Whoever reads the output has what it wanted, as with `| head`.
    return 0;
  } catch (const korvane::Error& e) {
    std::cerr << "korvane: " << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    // Anything else that stops a command: a file that cannot be read, memory.
    std::cerr << "korvane: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
