// The bridge's status line: every counter, by name.

#include <gtest/gtest.h>

#include <string>

#include "bridge/counters.h"

namespace korvane::bridge {
namespace {

TEST(StatusText, NamesEveryCounterEvenAtZero) {
  Counters counters;
  counters.exported = 7;
  counters.imported = 5;
  counters.dropped_for(DropReason::too_large) = 2;
  counters.dropped_for(DropReason::korvane_unavailable) = 3;
  counters.nats_disconnects = 1;
  counters.gap = 4;
  EXPECT_EQ(status_text(counters),
            "exported=7 imported=5 dropped=5 too_large=2 nats_unavailable=0 nats_error=0 korvane_unavailable=3 "
            "backlog_full=0 slow_consumer=0 stopped=0 nats_disconnects=1 korvane_disconnects=0 unconfirmed=0 own=0 "
            "stale=0 gap=4 headers_dropped=0 awaiting_ack=0");
}

}  // namespace
}  // namespace korvane::bridge
