#include "cli/load/latency_histogram.h"

#include <bit>
#include <cmath>

namespace korvane::load {

namespace {

constexpr unsigned sub_bits = 10;
constexpr std::uint64_t sub_count = std::uint64_t{1} << sub_bits;  // buckets per power of two
constexpr std::uint64_t exact_limit = 2 * sub_count;              // below this, one bucket per value

std::size_t bucket_of(std::uint64_t ns) {
  if (ns < exact_limit) return static_cast<std::size_t>(ns);
  const unsigned shift = static_cast<unsigned>(std::bit_width(ns)) - 1 - sub_bits;
  return static_cast<std::size_t>(exact_limit + (shift - 1) * sub_count + ((ns >> shift) - sub_count));
}

std::uint64_t lowest_of(std::size_t bucket) {
  if (bucket < exact_limit) return bucket;
  const std::uint64_t k = bucket - exact_limit;
  const unsigned shift = static_cast<unsigned>(k / sub_count) + 1;
  return (sub_count + k % sub_count) << shift;
}

}  // namespace

void LatencyHistogram::record(std::uint64_t ns) {
  const std::size_t bucket = bucket_of(ns);
  if (bucket >= buckets_.size()) buckets_.resize(bucket + 1);
  ++buckets_[bucket];
  ++count_;
  if (ns > max_) max_ = ns;
}

std::uint64_t LatencyHistogram::percentile(double percent) const {
  if (count_ == 0) return 0;
  // The epsilon keeps 99.9 % of 1000 at rank 999: 99.9 is not exact in
  // binary, and the product lands a hair above the integer.
  const double wanted = std::ceil(percent * static_cast<double>(count_) / 100.0 - 1e-9);
  const std::uint64_t rank = wanted < 1 ? 1 : static_cast<std::uint64_t>(wanted);
  std::uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
    seen += buckets_[bucket];
    if (seen >= rank) {
      const std::uint64_t value = lowest_of(bucket);
      return value < max_ ? value : max_;
    }
  }
  return max_;
}

}  // namespace korvane::load
