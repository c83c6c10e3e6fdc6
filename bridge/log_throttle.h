#pragma once
// Keeps a kind of event that others can cause at will (announcements on
// the reserved topic) from flooding the log: the first of a burst gets its
// own line, the ones that follow within the interval are counted and said
// as one line once it has passed.

#include <chrono>
#include <cstdint>

namespace korvane::bridge {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds interval{1000};

  // One event at `now`: true when its own line is to be written now,
  // false when it is counted for due().
  bool admit(Clock::time_point now) {
    if (now - last_line_ >= interval && held_ == 0) {
      last_line_ = now;
      return true;
    }
    ++held_;
    return false;
  }

  // The events counted since the last line once the interval has passed
  // at `now` (or at once with `all`), which then count as said; 0 when
  // none is due.
  std::uint64_t due(Clock::time_point now, bool all = false) {
    if (held_ == 0 || (!all && now - last_line_ < interval)) return 0;
    last_line_ = now;
    const std::uint64_t held = held_;
    held_ = 0;
    return held;
  }

 private:
  Clock::time_point last_line_{};
  std::uint64_t held_ = 0;
};

}  // namespace korvane::bridge
