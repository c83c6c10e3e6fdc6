// `korvane bench`: the command's options; the load engine is in cli/load/.

#include <korvane/client.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/load/load.h"
#include "cli/load/load_report.h"
#include "cli/load/stamp.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "enet_support/startup.h"

namespace korvane::cli {

namespace {

using load::LoadOptions;
using load::most_clients;

// Half of the largest message the server accepts, so that a run is never
// refused for its size alone (a large size narrows the window instead).
constexpr std::size_t max_bench_payload = max_message_size / 2;

// The parser writes straight into these fields, and run_bench() later adjusts them in place.
struct BenchOptions {
  ServerOptions server;
  LoadOptions load;
  bool json = false;
};

void run_bench(BenchOptions& options) {
  LoadOptions& load = options.load;
  load.host = options.server.host;
  load.port = options.server.port_number();
  load.timeout = options.server.timeout_seconds;
  if (load.publishers + load.subscribers > most_clients) {
    throw CLI::ValidationError("--pubs plus --subs must be at most " + std::to_string(most_clients) + ", got " +
                               std::to_string(load.publishers + load.subscribers));
  }
  if (!load.count && !load.duration) load.count = 10000;
  load.window = load::window_within_server_hold(load);
  // A progress line is for someone watching; in a pipe or a log it is noise.
  load.progress = isatty(STDERR_FILENO) == 1;

  enet::initialize_once();
  load::LoadResult result;
  try {
    result = load::run_load(load);
  } catch (const load::LoadError& e) {
    // The load engine's failures are the network's: no server, or one gone.
    throw Error(ErrorKind::unreachable, e.what());
  }
  const std::string report = options.json ? load::format_json(load, result) : load::format_table(load, result);
  try {
    write_out(report);
  } catch (const ReaderGone&) {
    // The report's reader has gone; a failed run is still a failure.
    if (result.clean()) throw;
  }
  if (!result.clean()) throw Error(ErrorKind::lost, load::fault_summary(load, result));
}

}  // namespace

void add_bench_command(CLI::App& app) {
  // The parser keeps references to these fields after this function returns. The callback holds a
  // copy of the shared pointer, which keeps them alive as long as the command has its callback.
  auto options = std::make_shared<BenchOptions>();
  LoadOptions& load = options->load;
  auto* command = app.add_subcommand("bench", "Load a running server and measure throughput and latency");
  // A loaded server answers later than an idle one.
  options->server.timeout_seconds = 5;
  add_server_options(*command, options->server,
                     "Seconds to wait for the connection, for each reply, and for a stalled delivery");
  // The upper bound leaves room for one client of the other kind; run_bench() checks the sum.
  command->add_option("--pubs", load.publishers, "Publishing clients")
      ->check(CLI::Range(1, most_clients - 1))
      ->capture_default_str();
  command->add_option("--subs", load.subscribers, "Subscribing clients")
      ->check(CLI::Range(1, most_clients - 1))
      ->capture_default_str();
  // The lower bound is the size of the stamp, which is written into the payload at each send.
  command->add_option("--size", load.size, "Payload bytes per publication")
      ->check(CLI::Range(load::stamp_size, max_bench_payload))
      ->capture_default_str();
  auto* count = command->add_option("--count", load.count, "Publications per publisher (default 10000)")
                    ->check(CLI::Range(std::uint64_t{1}, load::max_sequence));
  // Giving both options is a usage error, so run_bench() sees at most one of them set.
  command->add_option("--duration", load.duration, "Seconds to publish for, instead of --count")
      ->check(CLI::PositiveNumber)
      ->excludes(count);
  command->add_option("--rate", load.rate, "Publications per second per publisher; 0: as fast as the window allows")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  command->add_option("--window", load.window,
                      "Most publications per publisher sent but not yet received by every subscriber "
                      "(fewer for large sizes: the report says how many)")
      ->check(CLI::Range(std::uint64_t{1}, load::max_sequence))
      ->capture_default_str();
  command->add_option("--topic", load.topic, "Topic name to publish on")->capture_default_str();
  command->add_flag("--json", options->json, "Print the report as one JSON object");
  command->footer(
      "Every client is its own ENet host on one thread. Each payload carries its\n"
      "publisher, a sequence number and its send time; every subscriber must get\n"
      "every publication exactly once and in order, or the status is 1.\n\n"
      "Examples:\n"
      "  korvane bench --pubs 1 --subs 7 --size 256 --duration 5\n"
      "  korvane bench --subs 7 --rate 2000 --duration 10 --json");
  command->callback([options] { run_bench(*options); });
}

}  // namespace korvane::cli
