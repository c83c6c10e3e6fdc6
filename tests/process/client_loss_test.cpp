// A connection whose server goes away: what arrived before is still handed
// out, and a disconnect succeeds exactly when everything sent was
// acknowledged.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "client_api_fixture.h"

namespace korvane::test::api {
namespace {

// Far past the connection's liveness bound: this file is about what a loss
// leaves, client_liveness_test.cpp about how soon it is noticed.
constexpr std::chrono::milliseconds loss_deadline = 60s;

void kill_server(LiveServer& server) {
  server.process().signal(SIGKILL);
  ASSERT_TRUE(server.process().wait_exit(reply_deadline).signal);
}

TEST(ClientLoss, PublicationsReceivedBeforeTheLossAreHandedOutFirst) {
  LiveServer server;
  auto subscriber = server.connect();
  auto publisher = server.connect();
  subscriber.subscribe("news");
  subscriber.sync();
  const std::vector<std::string> payloads = {"first", "second", std::string("\0third\n", 7)};
  for (const std::string& payload : payloads) publisher.publish("news", payload);

  // Taken in by the connection, not yet handed out, when the server dies.
  ASSERT_TRUE(serve_until(subscriber, [&] { return subscriber.pending() == payloads.size(); }));
  kill_server(server);
  ASSERT_TRUE(serve_until(subscriber, [&] { return !subscriber.connected(); }, loss_deadline))
      << "ENet never reported the silent server";

  EXPECT_EQ(subscriber.pending(), payloads.size());
  for (const std::string& payload : payloads) {
    const auto delivery = subscriber.receive(reply_deadline);
    ASSERT_TRUE(delivery);
    EXPECT_EQ(text_of(delivery->payload), payload);
  }
  const std::string lost = "connection to " + server.address() + " lost";
  EXPECT_EQ(error_of([&] { subscriber.receive(reply_deadline); }), lost);
  EXPECT_EQ(error_of([&] { subscriber.process(); }), lost);
  EXPECT_EQ(error_of([&] { subscriber.poll(); }), lost);
  // Nothing proves that what the subscriber sent arrived.
  EXPECT_EQ(error_of([&] { subscriber.disconnect(); }), lost);
}

TEST(ClientLoss, DisconnectSucceedsWhenEverythingSentWasAcknowledged) {
  struct Case {
    std::string name;
    bool publish_after_the_server_died;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      // The goodbye goes unanswered: the server is gone.
      {"everything acknowledged", false, true},
      {"a publication never acknowledged", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServer server;
    auto connection = server.connect();
    connection.publish("news", "acknowledged");
    // The reply comes after the server has acknowledged everything before.
    connection.sync();
    kill_server(server);
    if (c.publish_after_the_server_died) connection.publish("news", "never acknowledged");

    const std::string error = error_of([&] { connection.disconnect(1s); });
    if (c.succeeds) {
      EXPECT_EQ(error, "");
    } else {
      // The header and the payload of the one publication never acknowledged.
      EXPECT_EQ(error, "cannot disconnect cleanly from " + server.address() + " within 1 s: " +
                           std::to_string(16 + std::string("never acknowledged").size()) +
                           " bytes sent were not acknowledged");
    }
    EXPECT_FALSE(connection.connected());
  }
}

}  // namespace
}  // namespace korvane::test::api
