// The close rule: a connection closed by its destructor or by disconnect()
// delivers everything it sent, and a close that runs out of time says how
// many bytes were not acknowledged, once.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "client_api_fixture.h"

namespace korvane::test::api {
namespace {

// Generous for a loaded machine; the close rule allows far less on loopback.
constexpr std::chrono::milliseconds delivery_deadline = 120s;

TEST(ClientClose, TheDestructorDeliversEverythingPublished) {
  LiveServer server;
  auto subscriber = server.connect();
  subscriber.subscribe("news");
  subscriber.sync();
  // Many small messages, never synced or flushed: all of them are still
  // queued in the connection when it is destroyed.
  constexpr std::size_t count = 100'000;
  std::size_t received = 0;
  std::thread reader([&] { received = receive_count(subscriber, count, delivery_deadline); });
  const ReportedCloses reported;
  {
    auto publisher = server.connect();
    const TopicKey key = publisher.topic_key("news");
    for (std::size_t i = 0; i < count; ++i) publisher.publish(key, "message");
  }
  reader.join();
  EXPECT_EQ(received, count);
  EXPECT_TRUE(reported.messages().empty()) << reported.messages().front();
}

TEST(ClientClose, TheLargestPayloadIsDeliveredByADisconnectWithItsDefault) {
  LiveServer server;
  auto subscriber = server.connect();
  subscriber.subscribe("large");
  subscriber.sync();
  std::optional<Delivery> delivery;
  std::thread reader([&] { delivery = subscriber.receive(delivery_deadline); });
  auto publisher = server.connect();
  const Bytes payload(max_payload_size, 0x5a);
  publisher.publish("large", payload);
  EXPECT_GT(publisher.unacknowledged(), 0u);
  EXPECT_NO_THROW(publisher.disconnect());
  EXPECT_EQ(publisher.unacknowledged(), 0u);
  reader.join();
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->payload.size(), max_payload_size);
}

TEST(ClientClose, ALingerThatRunsOutIsReportedWithTheBytesNotAcknowledged) {
  struct Case {
    std::string name;
    bool by_disconnect;  // else by the destructor
  };
  const std::vector<Case> cases = {{"disconnect()", true}, {"destructor", false}};
  const std::string payload = "never acknowledged";
  const std::string bytes = std::to_string(16 + payload.size()) + " bytes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServer server;
    const ReportedCloses reported;
    std::optional<Failure> failure;
    {
      korvane::ConnectOptions options;
      options.port = server.process().port();
      options.linger = 300ms;
      auto connection = Connection::connect(options);
      const TopicKey key = connection.topic_key("news");
      // Stopped rather than killed: the server is there and silent, so the
      // close waits for it (and not for ENet's verdict on a lost peer).
      ASSERT_TRUE(server.process().freeze());
      connection.publish(key, payload);
      EXPECT_EQ(connection.unacknowledged(), 16 + payload.size());
      if (c.by_disconnect) failure = failure_of([&] { connection.disconnect(); });
    }
    server.process().thaw();
    if (c.by_disconnect) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->kind, korvane::ErrorKind::timed_out);
      EXPECT_EQ(failure->message, "cannot disconnect cleanly from " + server.address() + " within 300 ms: " + bytes +
                                      " sent were not acknowledged");
      EXPECT_TRUE(reported.messages().empty()) << "told twice";
    } else {
      EXPECT_EQ(reported.messages(), std::vector<std::string>{"cannot disconnect cleanly from " + server.address() +
                                                              " within 300 ms: " + bytes +
                                                              " sent were not acknowledged"});
    }
  }
}

TEST(ClientClose, FlushWaitsForTheAcknowledgementOfEverythingSent) {
  LiveServer server;
  auto connection = server.connect();
  const TopicKey key = connection.topic_key("news");
  for (int i = 0; i < 1000; ++i) connection.publish(key, std::string(1000, 'x'));
  EXPECT_GT(connection.unacknowledged(), 0u);
  connection.flush(reply_deadline);
  EXPECT_EQ(connection.unacknowledged(), 0u);

  ASSERT_TRUE(server.process().freeze());
  connection.publish(key, "held");
  const auto failure = failure_of([&] { connection.flush(100ms); });
  server.process().thaw();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, korvane::ErrorKind::timed_out);
  EXPECT_EQ(failure->message,
            "cannot flush the connection to " + server.address() + " within 100 ms: 20 bytes still not acknowledged");
}

// Once everything sent is acknowledged, a close is owed nothing: not by a
// zero timeout (the goodbye still leaves, so the server frees the slot at
// once rather than timing us out), nor by a server that has stopped
// answering meanwhile (only a ping of the liveness check is out to it).
TEST(ClientClose, EverythingAcknowledgedMeansAGoodbyeThatSucceeds) {
  struct Case {
    std::string name;
    bool freeze_first;
    std::chrono::milliseconds timeout;
  };
  const std::vector<Case> cases = {{"zero timeout", false, 0ms}, {"server stopped answering", true, 1000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServer server;
    auto connection = server.connect();
    connection.publish(connection.topic_key("news"), "acknowledged");
    connection.flush(reply_deadline);
    if (c.freeze_first) {
      ASSERT_TRUE(server.process().freeze());
      // Serviced long enough for a ping to be out and unanswered (pings
      // leave every quarter of the liveness bound), not so long that the
      // silence is taken for a loss.
      EXPECT_FALSE(connection.receive(default_liveness / 3));
    }
    EXPECT_NO_THROW(connection.disconnect(c.timeout));
    if (c.freeze_first) {
      server.process().thaw();
    } else {
      // Told, not timed out: the server lets the first client go before a
      // second, connecting after the close, is even in.
      auto next = server.connect();
      ASSERT_TRUE(server.process().wait_for_line("Client 1 disconnected", reply_deadline));
      const auto messages = server.process().messages();
      const auto gone = std::find(messages.begin(), messages.end(), "Client 1 disconnected");
      const auto second = std::find(messages.begin(), messages.end(), "Client 2 connected");
      EXPECT_LT(gone - messages.begin(), second - messages.begin())
          << "the goodbye never left; the server timed the client out";
    }
  }
}

}  // namespace
}  // namespace korvane::test::api
