#pragma once
// Deadlines for the library's waits, and how a wait reads in a message.

#include <korvane/client.h>

#include <algorithm>
#include <chrono>

#include "protocol/seconds_text.h"

namespace korvane {

using Clock = std::chrono::steady_clock;

// The deadline `timeout` from now. Timeouts beyond a day are taken as a day,
// so the clock arithmetic cannot overflow whatever a caller passes.
inline Clock::time_point deadline_after(Timeout timeout) {
  constexpr Timeout longest = std::chrono::hours{24};
  return Clock::now() + std::clamp(timeout, Timeout::zero(), longest);
}

// How long one ENet service may wait on the way to `deadline`: at most
// `slice`, which keeps the wait close to its deadline and the host serviced.
inline std::uint32_t wait_ms(Clock::time_point deadline, Timeout slice = Timeout{10}) {
  const auto left = std::chrono::duration_cast<Timeout>(deadline - Clock::now()).count();
  return static_cast<std::uint32_t>(std::clamp<long long>(left, 0, slice.count()));
}

}  // namespace korvane
