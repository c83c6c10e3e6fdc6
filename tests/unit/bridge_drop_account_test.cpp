// Drop accounting: every drop counted, the first of a reason logged at
// once, the ones after it within a second summed into one line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/drop_account.h"
#include "bridge_sides.h"

namespace korvane::bridge::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

TEST(DropAccount, SumsAFloodIntoOneLineASecond) {
  Counters counters;
  DropAccount drops(counters, keep_line);
  written_lines().clear();
  const auto start = DropAccount::Clock::now();

  drops.dropped(DropReason::too_large, "first", start);
  drops.dropped(DropReason::too_large, "second", start + 10ms, 2);
  drops.dropped(DropReason::backlog_full, "other reason", start + 20ms);
  EXPECT_THAT(written_lines(), ElementsAre("dropped a message (too_large): first",
                                           "dropped a message (backlog_full): other reason"));
  EXPECT_EQ(counters.dropped_for(DropReason::too_large), 3u);

  written_lines().clear();
  drops.flush(start + 999ms);
  EXPECT_THAT(written_lines(), IsEmpty()) << "within the second";
  drops.flush(start + 1s);
  EXPECT_THAT(written_lines(), ElementsAre("dropped 2 messages more (too_large)"));

  // The summary line starts a second of its own; after it, a drop is said
  // at once again, after what was summed meanwhile.
  written_lines().clear();
  drops.dropped(DropReason::too_large, "later", start + 1500ms);
  drops.dropped(DropReason::too_large, "later still", start + 2s + 1ms);
  EXPECT_THAT(written_lines(), ElementsAre("dropped a message more (too_large)",
                                           "dropped a message (too_large): later still"));
  EXPECT_EQ(counters.dropped_for(DropReason::too_large), 5u);
}

TEST(DropAccount, SaysEverythingLeftAtExit) {
  Counters counters;
  DropAccount drops(counters, keep_line);
  const auto start = DropAccount::Clock::now();
  drops.dropped(DropReason::stopped, "first", start);
  drops.dropped(DropReason::stopped, "second", start + 1ms, 4);
  written_lines().clear();
  drops.flush_all(start + 2ms);
  EXPECT_THAT(written_lines(), ElementsAre("dropped 4 messages more (stopped)"));
  EXPECT_EQ(counters.dropped_total(), 5u);
}

}  // namespace
}  // namespace korvane::bridge::test
