// The load generator's delivery check: what it counts as delivered, lost,
// duplicated and reordered, and how far every subscriber has got.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cli/load/delivery_ledger.h"

namespace korvane::load {
namespace {

struct Arrival {
  std::size_t sub;
  std::size_t pub;
  std::uint64_t sequence;
};

struct LedgerCase {
  const char* name;
  std::size_t subscribers;
  std::vector<std::uint64_t> published;  // per publisher
  std::vector<Arrival> arrivals;
  std::uint64_t delivered, lost, duplicated, reordered;
};

void PrintTo(const LedgerCase& c, std::ostream* out) { *out << c.name; }

class DeliveryLedgerTest : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(DeliveryLedgerTest, CountsEachKindOfFault) {
  const LedgerCase& c = GetParam();
  DeliveryLedger ledger(c.subscribers, c.published.size());
  for (const Arrival& a : c.arrivals) ledger.record(a.sub, a.pub, a.sequence);
  const DeliveryCounts counts = ledger.counts(c.published);

  std::uint64_t expected = 0;
  for (const std::uint64_t n : c.published) expected += n * c.subscribers;
  EXPECT_EQ(counts.expected, expected);
  EXPECT_EQ(counts.delivered, c.delivered);
  EXPECT_EQ(counts.lost, c.lost);
  EXPECT_EQ(counts.duplicated, c.duplicated);
  EXPECT_EQ(counts.reordered, c.reordered);
  EXPECT_EQ(counts.clean(), c.lost == 0 && c.duplicated == 0 && c.reordered == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryLedgerTest,
    ::testing::Values(
        LedgerCase{
            "all_in_order", 2, {3}, {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}, {0, 0, 2}, {1, 0, 2}}, 6, 0, 0, 0},
        // Order is per publisher: interleaving two publishers is no fault.
        LedgerCase{"publishers_interleaved", 1, {2, 2}, {{0, 1, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 1}}, 4, 0, 0, 0},
        LedgerCase{"one_lost_in_the_middle", 1, {3}, {{0, 0, 0}, {0, 0, 2}}, 2, 1, 0, 0},
        LedgerCase{"last_ones_lost", 1, {4}, {{0, 0, 0}, {0, 0, 1}}, 2, 2, 0, 0},
        LedgerCase{"a_subscriber_got_nothing", 2, {3}, {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}}, 3, 3, 0, 0},
        LedgerCase{"duplicate", 1, {2}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 1}}, 2, 0, 1, 0},
        // A late arrival is a reordering, not a loss, once it is there.
        LedgerCase{"swapped", 1, {3}, {{0, 0, 0}, {0, 0, 2}, {0, 0, 1}}, 3, 0, 0, 1},
        LedgerCase{"first_arrives_last", 1, {3}, {{0, 0, 1}, {0, 0, 2}, {0, 0, 0}}, 3, 0, 0, 1},
        // The same sequence number from another subscriber or publisher is
        // its own delivery, not a duplicate.
        LedgerCase{"same_sequence_elsewhere", 2, {1, 1}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, 4, 0, 0, 0},
        LedgerCase{"sequences_far_apart", 1, {100000}, {{0, 0, 99999}, {0, 0, 0}}, 2, 99998, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The window of a publisher is measured against its slowest subscriber.
TEST(DeliveryLedger, ReachedByAllIsTheSlowestSubscribersProgress) {
  DeliveryLedger ledger(3, 2);
  for (std::uint64_t s = 0; s < 5; ++s) ledger.record(0, 0, s);
  ledger.record(1, 0, 0);
  ledger.record(1, 0, 1);
  for (std::uint64_t s = 0; s < 4; ++s) ledger.record(2, 0, s);
  ledger.record(0, 1, 7);

  EXPECT_EQ(ledger.reached_by_all(0), 2u);
  EXPECT_EQ(ledger.reached_by_all(1), 0u);
  // A gap does not hold the window back: the highest arrival counts.
  ledger.record(1, 0, 4);
  EXPECT_EQ(ledger.reached_by_all(0), 4u);
}

}  // namespace
}  // namespace korvane::load
