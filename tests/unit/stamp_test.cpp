// The stamp at the start of every payload the load generator publishes.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cli/load/stamp.h"

namespace korvane::load {
namespace {

TEST(Stamp, FieldsSurviveTheRoundTripAtTheirLimits) {
  const std::vector<Stamp> stamps = {{0, 0, 0}, {7, max_sequence, UINT64_MAX}, {0xFFFF, 1, 0x0102030405060708}};
  for (const Stamp& stamp : stamps) {
    std::vector<std::uint8_t> payload(stamp_size, 0xEE);
    write_stamp(payload.data(), stamp);
    const Stamp back = read_stamp(payload.data());
    EXPECT_EQ(back.publisher, stamp.publisher);
    EXPECT_EQ(back.sequence, stamp.sequence);
    EXPECT_EQ(back.send_ns, stamp.send_ns);
  }
}

}  // namespace
}  // namespace korvane::load
