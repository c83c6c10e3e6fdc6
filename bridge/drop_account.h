#pragma once
// Drop accounting: every message the bridge could not hand on is counted
// by reason and logged, the first of a reason at once with what it
// concerned, the ones that follow within a second as one line afterwards,
// so that a flood of drops cannot flood the log too.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/counters.h"

namespace korvane::bridge {

class DropAccount {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the lines go: log_event() in the bridge.
  using LineWriter = void (*)(std::string_view line);

  // Drops within this long of a reason's last line are summed into one.
  static constexpr std::chrono::milliseconds log_interval{1000};

  // Counts into `counters`, which must outlive this account.
  explicit DropAccount(Counters& counters, LineWriter write);

  // `count` messages dropped for `reason` at `now`; `detail` says what
  // they concerned.
  void dropped(DropReason reason, const std::string& detail, Clock::time_point now, std::uint64_t count = 1);

  // Says what has been counted and not yet said, for the reasons whose
  // interval has passed at `now`.
  void flush(Clock::time_point now);
  // The same for every reason, at exit.
  void flush_all(Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point last_line{};
    std::uint64_t pending = 0;
  };

  void flush_one(DropReason reason, Clock::time_point now);

  Counters& counters_;
  LineWriter write_;
  std::array<Entry, drop_reason_count> entries_{};
};

}  // namespace korvane::bridge
