#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/recording.h"
#include "protocol/wire.h"

namespace korvane::cli {

namespace {

using Clock = std::chrono::steady_clock;

// As `pub` does: a round trip per this many bytes published keeps what
// ENet holds unsent small, however fast the recording is played.
constexpr std::size_t sync_every_bytes = 1 << 20;

// A progress line is shown on a terminal once playing has lasted this
// long, and redrawn this often.
constexpr std::chrono::seconds progress_after{2};
constexpr std::chrono::milliseconds progress_every{500};

struct PlayOptions {
  ServerOptions server;
  std::string file;
  double rate = 1;
  bool as_fast_as_possible = false;
  bool loop = false;
  std::vector<std::string> topics;
  double start_seconds = 0;
  double end_seconds = 0;
  const CLI::Option* end_option = nullptr;
};

std::string plural(std::uint64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// Services the connection until `due`, waking early only to service it
// again: a player that slept through its acknowledgements would be taken
// for gone. ppoll's nanosecond timeout keeps the wake-up within the
// scheduler's slack of `due`, not a millisecond off.
void wait_until(Connection& connection, Clock::time_point due) {
  for (;;) {
    connection.process();
    const auto now = Clock::now();
    if (now >= due || interrupted()) return;
    const auto wait = std::min<Clock::duration>(due - now, process_interval);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd fd{connection.native_handle(), POLLIN, 0};
    if (::ppoll(&fd, 1, &timeout, nullptr) < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("cannot wait for the network: ") + std::strerror(errno));
    }
  }
}

class Player {
 public:
  Player(const PlayOptions& options, Recording& recording, Connection& connection)
      : options_(options), recording_(recording), connection_(connection) {
    const auto starts = recording_.session_starts();
    session_ends_.insert(starts.begin(), starts.end());
    const auto first = recording_.first_monotonic_ns();
    const auto last = recording_.last_monotonic_ns();
    if (first && last) span_seconds_ = static_cast<double>(*last - *first) / 1e9;
    show_progress_ = ::isatty(STDERR_FILENO) == 1;
  }

  // Resolves the topics to play on the current server.
  void resolve(const std::vector<std::string>& names) {
    for (const auto& name : names) keys_.emplace(name, connection_.topic_key(name, options_.server.timeout()));
  }

  // Plays the recording once; false when interrupted or when nothing was
  // played (a loop of nothing would only spin).
  bool play_once() {
    const std::uint64_t before = messages_;
    const auto start_ns = static_cast<std::int64_t>(std::llround(options_.start_seconds * 1e9));
    const auto end_ns = static_cast<std::int64_t>(std::llround(options_.end_seconds * 1e9));
    const bool has_end = options_.end_option->count() > 0;
    bool skipping = start_ns > 0;
    // Rows before --start are walked without their payload, for their
    // times alone.
    recording_.read_from(1, !skipping);
    std::int64_t t = 0;  // the message's time in the recording, from its first message
    std::optional<std::int64_t> previous_mono;
    std::int64_t previous_seq = 0;
    bool reread = false;
    std::optional<std::int64_t> base_t;
    Clock::time_point base_time;
    RecordedMessage message;
    while (recording_.next(message)) {
      if (previous_mono && !reread) {
        // Between an appended session and the one before, nothing was
        // recorded: no wait is due. A clock that went back (another boot)
        // is taken as no wait either.
        const std::int64_t delta = message.monotonic_ns - *previous_mono;
        if (!session_ends_.contains(previous_seq) && delta > 0) t += delta;
      }
      reread = false;
      previous_mono = message.monotonic_ns;
      previous_seq = message.seq;
      if (skipping) {
        if (t < start_ns) continue;
        skipping = false;
        recording_.read_from(message.seq, true);
        reread = true;
        continue;
      }
      if (has_end && t > end_ns) break;
      const auto key = keys_.find(message.topic);
      if (key == keys_.end()) continue;

      if (!options_.as_fast_as_possible) {
        if (!base_t) {
          base_t = t;
          base_time = Clock::now();
        }
        // Every message is due from the first one's time, never from the
        // previous one's: a late message makes the next one no later.
        const auto offset = std::chrono::nanoseconds(
            std::llround(static_cast<double>(t - *base_t) / options_.rate));
        wait_until(connection_, base_time + std::chrono::duration_cast<Clock::duration>(offset));
      }
      if (interrupted()) return false;
      connection_.publish(key->second, message.payload);
      ++messages_;
      bytes_ += message.payload.size();
      unsynced_ += header_size + message.payload.size();
      if (unsynced_ >= sync_every_bytes) {
        connection_.sync(key->first, options_.server.timeout());
        unsynced_ = 0;
      }
      if (show_progress_) progress(static_cast<double>(t) / 1e9);
    }
    return !interrupted() && messages_ > before;
  }

  // Clears the progress line, if one was drawn.
  void end_progress() {
    if (progress_drawn_) std::fputs("\r\033[K", stderr);
    progress_drawn_ = false;
  }

  std::uint64_t messages() const { return messages_; }
  std::uint64_t bytes() const { return bytes_; }
  std::size_t topics() const { return keys_.size(); }
  const std::string& probe() const { return keys_.begin()->first; }

 private:
  void progress(double at_seconds) {
    const auto now = Clock::now();
    if (now - started_ < progress_after || now < next_progress_) return;
    next_progress_ = now + progress_every;
    const std::string line = "\rkorvane: playing " + options_.file + ": " + seconds_text(at_seconds) + " s of " +
                             seconds_text(span_seconds_) + " s, " + plural(messages_, "message") + "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    progress_drawn_ = true;
  }

  const PlayOptions& options_;
  Recording& recording_;
  Connection& connection_;
  std::map<std::string, TopicKey, std::less<>> keys_;
  std::set<std::int64_t> session_ends_;
  std::uint64_t messages_ = 0;
  std::uint64_t bytes_ = 0;
  std::size_t unsynced_ = 0;
  double span_seconds_ = 0;
  bool show_progress_ = false;
  bool progress_drawn_ = false;
  Clock::time_point started_ = Clock::now();
  Clock::time_point next_progress_{};
};

void run_play(const PlayOptions& options) {
  if (options.end_option->count() > 0 && options.end_seconds <= options.start_seconds) {
    throw CLI::ValidationError("--end must come after --start");
  }
  catch_terminations();
  Recording recording = Recording::open(options.file);
  const auto recorded = recording.topics();
  std::vector<std::string> selected = options.topics.empty() ? recorded : options.topics;
  for (const auto& name : options.topics) {
    if (std::find(recorded.begin(), recorded.end(), name) == recorded.end()) {
      throw RecordingError(options.file + " holds no topic " + name);
    }
  }

  auto connection = options.server.connect();
  Player player(options, recording, connection);
  if (selected.empty()) {
    // Nothing to play: the recording holds no topic at all.
    connection.disconnect(options.server.timeout());
  } else {
    player.resolve(selected);
    std::uint64_t rounds = 0;
    const auto started = Clock::now();
    while (player.play_once() && (++rounds, options.loop)) {
    }
    // Ctrl-C ends the playing, not the delivery of what was played.
    connection.sync(player.probe(), options.server.timeout());
    connection.disconnect(options.server.timeout());
    player.end_progress();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string line = "korvane: played " + plural(player.messages(), "message") + " (" +
                             plural(player.bytes(), "byte") + ") on " + plural(player.topics(), "topic") +
                             " from " + options.file + " in " + seconds_text(seconds) + " s" +
                             (options.loop ? ", " + plural(rounds, "round") : "") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  const std::string line = "korvane: played 0 messages from " + options.file + ": it holds no topic\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void add_play_command(CLI::App& app) {
  auto options = std::make_shared<PlayOptions>();
  auto* command = app.add_subcommand("play", "Publish a recording again, with its original timing");
  command->add_option("FILE", options->file, "A recording made by korvane record")->required();
  auto* rate = command->add_option("--rate", options->rate, "Play this many times as fast (0.5: half as fast)")
                   ->check(CLI::Range(1e-6, 1e6))
                   ->capture_default_str();
  command->add_flag("--as-fast-as-possible", options->as_fast_as_possible, "Publish without waiting between messages")
      ->excludes(rate);
  command->add_flag("--loop", options->loop, "Play again from the start, until Ctrl-C");
  command->add_option("--topic", options->topics, "Play only this topic (repeatable)")->allow_extra_args(false);
  command->add_option("--start", options->start_seconds, "Skip the first SECONDS of the recording")
      ->check(CLI::Range(0.0, 1e9));
  options->end_option = command->add_option("--end", options->end_seconds,
                                             "Stop at SECONDS into the recording")
                            ->check(CLI::Range(0.0, 1e9));
  add_server_options(*command, options->server);
  command->footer(
      "Each message is published on its topic, resolved on the server played\n"
      "to, at the recorded spacing from the first one (divided by --rate).\n"
      "--start and --end count from the recording's first message. The\n"
      "command returns once the server has handled everything it published.\n\n"
      "Examples:\n"
      "  korvane play rig.db\n"
      "  korvane play rig.db --rate 4 --topic sensors\n"
      "  korvane play rig.db --as-fast-as-possible --loop");
  command->callback([options] { run_play(*options); });
}

}  // namespace korvane::cli
