#pragma once
// Latency samples in nanoseconds, kept as a histogram so that a run of any
// length needs bounded memory: values below 2048 ns exactly, larger ones in
// 1024 buckets per power of two (within 0.1 % of the true value).

#include <cstdint>
#include <vector>

namespace korvane::load {

class LatencyHistogram {
 public:
  void record(std::uint64_t ns);

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  // The smallest recorded value such that at least `percent` of the samples
  // are at or below it (rounded down to its bucket); 0 when empty.
  std::uint64_t percentile(double percent) const;

 private:
  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace korvane::load
