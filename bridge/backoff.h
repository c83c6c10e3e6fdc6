#pragma once
// How long the bridge waits before it tries to reach its Korvane server
// again: soon after a loss, then twice as long after each failure, up to a
// pause that still finds a restarted server within seconds.

#include <algorithm>
#include <chrono>

namespace korvane::bridge {

class ReconnectBackoff {
 public:
  static constexpr std::chrono::milliseconds first{100};
  static constexpr std::chrono::milliseconds longest{5000};

  // The wait after a loss.
  std::chrono::milliseconds after_loss() { return wait_ = first; }
  // The wait after an attempt that failed.
  std::chrono::milliseconds after_failure() { return wait_ = std::min(wait_ * 2, longest); }

 private:
  std::chrono::milliseconds wait_ = first;
};

}  // namespace korvane::bridge
