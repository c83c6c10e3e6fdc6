/*
 * Subscribes to the named topics and copies what arrives into an SQLite recording until a signal,
 * the message count, a lost connection or a failed write ends it. The calling thread services the
 * connection, stamps each message and pushes it to a RecordWriter, whose own thread does the disk
 * writes. Set-up runs in a fixed order: file, connection, subscriptions, session start, and only
 * then is the Recording moved into the writer. Shutdown closes the connection first, then drains
 * the queue, prints the summary and rethrows a lost connection.
 */
#include <poll.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/record_writer.h"
#include "cli/recording.h"
#include "cli/seconds_option.h"

namespace korvane::cli {

namespace {

struct RecordOptions {
  ServerOptions server;
  std::string output;
  std::vector<std::string> names;
  bool append = false;
  bool force = false;
  double commit_interval_seconds = 0.1;
  std::size_t queue_mib = 64;
  // 0 means no limit; it can come only from this default, since --count accepts 1 and up.
  std::size_t count = 0;
};

// Folds both fields into one nanosecond count: 5 s and 20 ns give 5'000'000'020.
std::int64_t clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Returns when the socket is readable or process_interval has passed, so a quiet topic still gets
// its connection serviced. EINTR counts as a wake-up: the caller's loop then sees interrupted().
void wait_for_work(const Connection& connection) {
  pollfd fd{connection.native_handle(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(process_interval.count())) < 0 && errno != EINTR) {
    throw std::runtime_error(std::string("cannot wait for the network: ") + std::strerror(errno));
  }
}

std::string plural(std::uint64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

void run_record(const RecordOptions& options) {
  // Installed first: Ctrl-C or SIGTERM during set-up ends the command
  // cleanly too.
  catch_terminations();
  // The file before the network: a file that cannot be written is not
  // worth a connection.
  const ExistingFile existing =
      options.append ? ExistingFile::append : options.force ? ExistingFile::replace : ExistingFile::refuse;
  std::optional<Recording> recording = Recording::create(options.output, existing);
  // A file made for a recording that never started would stand in the way
  // of the next attempt (it exists): it goes with the failed attempt.
  const auto give_up = [&] {
    if (!recording->created()) return;
    // Closes the database before its files are removed, as SQLite keeps using the -wal and -shm
    // files while it is open.
    recording.reset();
    // The error-code overload keeps a missing side file from throwing, which would replace the
    // exception being handled in the catch block below.
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(options.output + suffix, ignored);
  };

  std::optional<Connection> connection;
  std::map<TopicKey, std::string> topics;
  try {
    connection = options.server.connect();
    for (const auto& name : options.names) {
      // A name given twice is recorded once.
      topics.try_emplace(connection->topic_key(name, options.server.timeout()), name);
      if (interrupted()) break;
    }
    if (!interrupted()) {
      for (const auto& [key, name] : topics) {
        recording->add_topic(name, key);
        connection->subscribe(key);
      }
      // The reply comes after the server has handled the subscriptions sent before it, so the
      // lines printed below are true once they appear. TOPIC is required, so front() exists.
      connection->sync(options.names.front(), options.server.timeout());
    }
  } catch (...) {
    give_up();
    throw;
  }
  if (interrupted()) {
    give_up();
    return;
  }
  recording->begin_session(connection->address(), clock_ns(CLOCK_REALTIME));

  std::string said;
  for (const auto& [key, name] : topics) {
    said += "korvane: recording " + name + " (key " + std::to_string(key) + ") to " + options.output + "\n";
  }
  // One write: whoever waits for these lines never sees half of one.
  std::fwrite(said.data(), 1, said.size(), stderr);

  const auto started = std::chrono::steady_clock::now();
  // From here the writer owns the recording, and the optional holds only a moved-from object. The
  // default 64 MiB becomes 67'108'864 bytes, and 0.1 s becomes 100'000'000 ns.
  RecordWriter writer(std::move(*recording), topics, options.queue_mib << 20,
                      std::chrono::nanoseconds(std::llround(options.commit_interval_seconds * 1e9)));
  std::size_t received = 0;
  // Kept instead of thrown at once, so that what is already queued still reaches the file and the
  // summary is printed.
  std::optional<Error> lost;
  try {
    while (!interrupted() && (options.count == 0 || received < options.count) && !writer.failure()) {
      while (auto delivery = connection->poll()) {
        // The wall clock says when the message came; the monotonic one gives the spacing that play
        // reproduces.
        writer.push(clock_ns(CLOCK_REALTIME), clock_ns(CLOCK_MONOTONIC), std::move(*delivery));
        if (++received == options.count) break;
      }
      // Leaves before the wait, which could otherwise add up to process_interval after the last
      // message wanted.
      if (options.count != 0 && received == options.count) break;
      wait_for_work(*connection);
    }
  } catch (const Error& e) {
    lost = e;
  }
  // Parted from the server before the queue is written out: it need not
  // keep the slot while the disk catches up.
  connection.reset();

  // Passed by reference because finish() fills it before it throws, so the error text can tell how
  // much was committed.
  RecordSummary summary;
  try {
    writer.finish(clock_ns(CLOCK_REALTIME), summary);
  } catch (const RecordingError& e) {
    throw RecordingError(std::string(e.what()) + "; " + plural(summary.messages, "message") +
                         " recorded up to the last commit before it");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f", seconds);
  const std::string line = "korvane: recorded " + plural(summary.messages, "message") + " (" +
                           plural(summary.bytes, "byte") + ") on " + plural(topics.size(), "topic") + " to " +
                           options.output + " in " + took + " s; " + plural(summary.gaps, "gap") +
                           (summary.gaps != 0 ? " (" + plural(summary.lost, "message") + " lost)" : "") + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Reached only when the writer finished without an error; a recording failure is thrown above
  // and takes precedence.
  if (lost) throw *lost;
}

}  // namespace

void add_record_command(CLI::App& app) {
  // The callback's copy of this pointer keeps the options alive after this function returns, while
  // CLI11 parses into them.
  auto options = std::make_shared<RecordOptions>();
  auto* command = app.add_subcommand("record", "Record what arrives on topics into an SQLite file");
  command->add_option("TOPIC", options->names, "Topic names to record")->required();
  command->add_option("-o,--output", options->output, "The recording to write (an SQLite database)")
      ->type_name("FILE")
      ->required();
  auto* append = command->add_flag("--append", options->append, "Add to the recording FILE holds");
  command->add_flag("--force", options->force, "Replace FILE if it exists")->excludes(append);
  command->add_option("--commit-interval", options->commit_interval_seconds,
                      "Seconds between commits: what readers see, and what a crash can lose")
      ->check(seconds_up_to_a_day(ZeroSeconds::refused))
      ->capture_default_str();
  // The upper limit of 1'048'576 MiB is 2^40 bytes after the shift in run_record, which fits a
  // 64-bit size.
  command->add_option("--queue-size", options->queue_mib,
                      "MiB of messages that may wait for the disk; past it, what arrives is counted as a gap")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))
      ->type_name("MIB")
      ->capture_default_str();
  command->add_option("--count", options->count, "Stop after this many messages (default: run until Ctrl-C)")
      ->check(CLI::Range(std::size_t{1}, std::numeric_limits<std::size_t>::max()));
  add_server_options(*command, options->server);
  command->footer(
      "Every message received on the topics becomes a row of the file's\n"
      "messages table, with its receive time; the file is in WAL mode, so\n"
      "sqlite3 and Python's sqlite3 can read it while it grows. Ctrl-C or\n"
      "SIGTERM commits what was received, writes the end time and prints a\n"
      "summary. An existing FILE is refused without --append or --force.\n\n"
      "Examples:\n"
      "  korvane record -o rig.db sensors commands\n"
      "  korvane play rig.db");
  command->callback([options] { run_record(*options); });
}

}  // namespace korvane::cli
