#include "client/close_rule.h"

#include <korvane/client.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

namespace korvane {

namespace {

void write_to_standard_error(const std::string& message) {
  const std::string line = "korvane: " + message + "\n";
  // One write, so the line is never interleaved with another thread's.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::mutex reporter_mutex;
CloseReporter& reporter() {
  static CloseReporter current = write_to_standard_error;
  return current;
}

}  // namespace

Timeout close_wait(std::size_t unacknowledged, Timeout base, std::optional<Timeout> linger) noexcept {
  // Cut to a day first, so that the sum cannot overflow.
  const auto allowance = Timeout{static_cast<Timeout::rep>(std::min<std::size_t>(unacknowledged >> 10, 86'400'000))};
  const Timeout wait = std::min(base, Timeout{86'400'000}) + allowance;
  return linger ? std::min(wait, *linger) : wait;
}

CloseReporter set_close_reporter(CloseReporter replacement) {
  if (!replacement) replacement = write_to_standard_error;
  const std::lock_guard lock(reporter_mutex);
  return std::exchange(reporter(), std::move(replacement));
}

void report_close(const std::string& message) noexcept {
  try {
    // Copied out first: a handler that sets another handler must not
    // deadlock.
    CloseReporter handler;
    {
      const std::lock_guard lock(reporter_mutex);
      handler = reporter();
    }
    handler(message);
  } catch (...) {
    // A handler that throws anyway, or no memory for the copy: nobody is
    // left to tell.
  }
}

}  // namespace korvane
