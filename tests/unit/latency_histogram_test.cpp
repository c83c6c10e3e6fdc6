// The load generator's latency figures: percentiles from its histogram.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cli/load/latency_histogram.h"

namespace korvane::load {
namespace {

TEST(LatencyHistogram, PercentilesOfSmallValuesAreExact) {
  LatencyHistogram h;
  for (std::uint64_t v = 1000; v >= 1; --v) h.record(v);  // order must not matter
  EXPECT_EQ(h.count(), 1000u);
  // With 1 to 1000 recorded once each, a value equals its rank, so 99.9 percent of 1000 is rank
  // 999 and gives 999.
  EXPECT_EQ(h.percentile(50), 500u);
  EXPECT_EQ(h.percentile(90), 900u);
  EXPECT_EQ(h.percentile(99), 990u);
  EXPECT_EQ(h.percentile(99.9), 999u);
  EXPECT_EQ(h.percentile(100), 1000u);
  // Zero percent gives the smallest recorded value, not 0.
  EXPECT_EQ(h.percentile(0), 1u);
  EXPECT_EQ(h.max(), 1000u);
}

TEST(LatencyHistogram, LargeValuesAreKeptWithinATenthOfAPercent) {
  // Around every bucket boundary and across the whole range.
  const std::vector<std::uint64_t> values = {2047,      2048,        2049,          4095,          4096,
                                             4097,      123'456,     1'048'575,     1'048'576,     999'999'999,
                                             1ULL << 40, (1ULL << 50) + 12345, UINT64_MAX / 3, UINT64_MAX};
  for (const std::uint64_t v : values) {
    LatencyHistogram h;
    h.record(v);
    const std::uint64_t p = h.percentile(50);
    EXPECT_LE(p, v) << v;
    // The answer may fall short of v by at most v / 1024, rounded down: 1 for 2047, 2 for 2048,
    // 1024 for 1'048'576. It must not exceed v, while max() has to be exact.
    EXPECT_GE(p, v - v / 1024) << v;
    EXPECT_EQ(h.max(), v);
  }
}

TEST(LatencyHistogram, TailPercentilesSeeTheOutliers) {
  LatencyHistogram h;
  for (int i = 0; i < 990; ++i) h.record(50'000);
  for (int i = 0; i < 10; ++i) h.record(8'000'000);
  EXPECT_NEAR(static_cast<double>(h.percentile(50)), 50'000, 50);
  // Rank 990 of 1000 is the last of the 990 fast values, so the outliers must not show yet; 99.9
  // percent is rank 999, among the ten slow ones.
  EXPECT_NEAR(static_cast<double>(h.percentile(99)), 50'000, 50);
  EXPECT_NEAR(static_cast<double>(h.percentile(99.9)), 8'000'000, 8'000);
  EXPECT_EQ(h.max(), 8'000'000u);
}

TEST(LatencyHistogram, EmptyGivesZero) {
  const LatencyHistogram h;
  EXPECT_EQ(h.percentile(99), 0u);
  EXPECT_EQ(h.max(), 0u);
}

}  // namespace
}  // namespace korvane::load
