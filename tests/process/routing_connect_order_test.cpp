// Fan-out order is connect order, so a client must count as connected on
// the server as soon as Connection::connect returns, not at its first send.

#include <gtest/gtest.h>

#include "support/bus.h"

namespace korvane::test {
namespace {

TEST(ConnectOrder, IdsFollowTheOrderOfConnectCallsWithoutFurtherTraffic) {
  Bus bus(0, {{"QUILL_LOG_LEVEL", "debug"}});
  Connection first = connect_to(bus.server().port());
  Connection second = connect_to(bus.server().port());
  // Neither client has sent or serviced anything since its connect returned.
  ASSERT_TRUE(bus.wait_for_message("Client 1 connected"));
  ASSERT_TRUE(bus.wait_for_message("Client 2 connected"));

  // The second client speaks first; the ids stay those of the connect order.
  second.subscribe(7);
  second.sync("probe", deadline);
  first.publish(7, "hello");
  const auto delivery = second.receive(deadline);
  ASSERT_TRUE(delivery.has_value());
  EXPECT_TRUE(bus.wait_for_message("Forwarded message from client 1 to client 2 for topic key 7"));
}

}  // namespace
}  // namespace korvane::test
