// Subscriptions and fan-out over the network. "Receives nothing" is shown
// without waiting: a later message that must arrive first is the proof,
// since the server handles one client's messages in order and sends to one
// client in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/bus.h"
#include "client/raw_access.h"

namespace korvane::test {
namespace {

constexpr TopicKey topic = 7;
constexpr TopicKey marker_topic = 8;

// The next publication `client` receives, which must come within the deadline.
korvane::Delivery next_delivery(Connection& client) {
  auto delivery = client.receive(deadline);
  if (!delivery) throw std::runtime_error("no publication within the deadline");
  return *delivery;
}

void expect_delivery(Connection& client, TopicKey key, std::string_view payload) {
  const korvane::Delivery delivery = next_delivery(client);
  EXPECT_EQ(delivery.key, key);
  EXPECT_EQ(text_of(delivery.payload), payload);
}

TEST(FanOut, ReachesOtherSubscribersButNeverThePublisher) {
  Bus bus(3);
  bus[0].subscribe(topic);
  bus[1].subscribe(topic);
  bus[2].subscribe(marker_topic);
  for (std::size_t i = 0; i < 3; ++i) bus[i].sync("probe", deadline);

  bus[0].publish(topic, "from 1");
  expect_delivery(bus[1], topic, "from 1");

  // Client 1 is subscribed, yet the first thing it gets is client 2's
  // publication, not its own.
  bus[1].publish(topic, "from 2");
  expect_delivery(bus[0], topic, "from 2");

  // Client 3 is not subscribed to the key: its first publication is the marker.
  bus[0].publish(marker_topic, "marker");
  expect_delivery(bus[2], marker_topic, "marker");
}

TEST(FanOut, TheOnlySubscriberPublishingReachesNobody) {
  Bus bus(2);
  bus[0].subscribe(topic);
  bus[0].subscribe(marker_topic);
  bus[1].subscribe(marker_topic);
  bus[0].sync("probe", deadline);
  bus[1].sync("probe", deadline);

  bus[0].publish(topic, "alone");
  bus[0].publish(marker_topic, "marker from 1");
  expect_delivery(bus[1], marker_topic, "marker from 1");
  bus[1].publish(marker_topic, "marker from 2");
  expect_delivery(bus[0], marker_topic, "marker from 2");
}

TEST(FanOut, ReachesSubscribersInConnectOrder) {
  Bus bus(4, {{"QUILL_LOG_LEVEL", "debug"}});
  for (const std::size_t i : {0, 1, 2, 3}) bus[i].subscribe(topic);
  for (const std::size_t i : {0, 1, 2, 3}) bus[i].sync("probe", deadline);

  bus[2].publish(topic, "from 3");
  for (const std::size_t i : {0, 1, 3}) expect_delivery(bus[i], topic, "from 3");

  ASSERT_TRUE(bus.wait_for_message("Forwarded message from client 3 to client 4 for topic key 7"));
  const auto messages = bus.messages();
  const std::size_t to1 = find_message(messages, "Forwarded message from client 3 to client 1 for topic key 7");
  const std::size_t to2 = find_message(messages, "Forwarded message from client 3 to client 2 for topic key 7");
  const std::size_t to4 = find_message(messages, "Forwarded message from client 3 to client 4 for topic key 7");
  ASSERT_LT(to1, messages.size());
  ASSERT_LT(to2, messages.size());
  EXPECT_LT(to1, to2);
  EXPECT_LT(to2, to4);
  EXPECT_EQ(find_message(messages, "Forwarded message from client 3 to client 3 for topic key 7"), messages.size());
}

TEST(FanOut, ASubscriptionIsAStateNotACount) {
  Bus bus(2);
  bus[0].subscribe(topic);
  bus[0].subscribe(topic);
  bus[0].unsubscribe(topic);
  bus[0].subscribe(marker_topic);
  // Unsubscribing from a key never subscribed to changes nothing.
  bus[0].unsubscribe(99);
  bus[0].sync("probe", deadline);

  bus[1].publish(topic, "not for 1");
  bus[1].publish(marker_topic, "marker");
  expect_delivery(bus[0], marker_topic, "marker");

  bus[0].subscribe(topic);
  bus[0].sync("probe", deadline);
  bus[1].publish(topic, "for 1");
  expect_delivery(bus[0], topic, "for 1");
}

TEST(FanOut, AnyKeyWorksWhetherAssignedOrNot) {
  struct Case {
    TopicKey key;
    KeyBytes wire;  // the key as the header carries it: big-endian
  };
  // None of these keys was assigned by the registry; 256 read little-endian
  // would be 2^48.
  const std::vector<Case> cases = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {256, {0, 0, 0, 0, 0, 0, 1, 0}},
      {0xFFFFFFFFFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.key));
    Bus bus(2);
    Bytes subscribe = frame(MessageType::subscribe, 0);
    std::copy(c.wire.begin(), c.wire.end(), subscribe.begin() + 8);
    send_raw(bus[0], subscribe);
    bus[0].sync("probe", deadline);
    EXPECT_TRUE(bus.wait_for_message("Client 1 subscribed to topic key " + std::to_string(c.key)));

    bus[1].publish(c.key, "payload");
    const auto fanout = receive_raw(bus[0], deadline);
    ASSERT_TRUE(fanout.has_value());
    ASSERT_EQ(fanout->size(), header_size + 7);
    EXPECT_TRUE(std::equal(c.wire.begin(), c.wire.end(), fanout->begin() + 8));
    EXPECT_EQ(std::string(fanout->begin() + header_size, fanout->end()), "payload");
  }
}

TEST(FanOut, EmptyPayloadMakesASixteenByteFanout) {
  Bus bus(2);
  constexpr TopicKey key = 0x0102030405060708;
  bus[0].subscribe(key);
  bus[0].sync("probe", deadline);

  send_raw(bus[1], frame(MessageType::publish, key));
  const auto fanout = receive_raw(bus[0], deadline);
  ASSERT_TRUE(fanout.has_value());
  const Bytes expected = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x06,
                          0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(*fanout, expected);
}

TEST(FanOut, FanoutCopiesThePublishAfterItsFirstEightBytes) {
  Bus bus(2);
  bus[0].subscribe(42);
  bus[0].sync("probe", deadline);

  // Whatever the publisher put in the fields the server does not read, the
  // fanout carries the server's own; the key and the payload are copied.
  Bytes publish = frame(MessageType::publish, 42, std::string("\x00\xFFpayload\n", 10));
  publish[0] = 0xAB;
  publish[4] = 0x07;
  publish[6] = 0x03;
  send_raw(bus[1], publish);
  const auto fanout = receive_raw(bus[0], deadline);
  ASSERT_TRUE(fanout.has_value());
  ASSERT_EQ(fanout->size(), publish.size());
  EXPECT_EQ(Bytes(fanout->begin(), fanout->begin() + 8), (Bytes{0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x06}));
  EXPECT_EQ(Bytes(fanout->begin() + 8, fanout->end()), Bytes(publish.begin() + 8, publish.end()));
}

TEST(FanOut, LargePayloadArrivesIntact) {
  Bus bus(3);
  bus[0].subscribe(topic);
  bus[2].subscribe(topic);
  bus[0].sync("probe", deadline);
  bus[2].sync("probe", deadline);

  Bytes payload(100 * 1024);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
  bus[1].publish(topic, payload);
  // More than ENet keeps in flight at once: the rest leaves only while the
  // publisher's connection is serviced, which the round trip does.
  bus[1].sync("probe", deadline);
  for (const std::size_t i : {0, 2}) {
    const korvane::Delivery delivery = next_delivery(bus[i]);
    EXPECT_EQ(delivery.key, topic);
    EXPECT_TRUE(delivery.payload == payload) << "client " << i + 1 << " got " << delivery.payload.size() << " bytes";
  }
}

TEST(FanOut, ADisconnectedSubscriberIsNoLongerServed) {
  Bus bus(4, {{"QUILL_LOG_LEVEL", "debug"}});
  for (const std::size_t i : {0, 1, 2}) bus[i].subscribe(topic);
  for (const std::size_t i : {0, 1, 2}) bus[i].sync("probe", deadline);
  bus.disconnect(0);

  bus[3].publish(topic, "after 1 left");
  expect_delivery(bus[1], topic, "after 1 left");
  expect_delivery(bus[2], topic, "after 1 left");

  ASSERT_TRUE(bus.wait_for_message("Forwarded message from client 4 to client 3 for topic key 7"));
  const auto messages = bus.messages();
  EXPECT_EQ(find_message(messages, "Forwarded message from client 4 to client 1 for topic key 7"), messages.size());
  EXPECT_LT(find_message(messages, "Forwarded message from client 4 to client 2 for topic key 7"), messages.size());

  // A client connecting afterwards is a new client with no subscriptions.
  Connection& late = bus.connect();
  late.subscribe(marker_topic);
  late.sync("probe", deadline);
  bus[3].publish(topic, "not for 5");
  bus[3].publish(marker_topic, "marker");
  expect_delivery(late, marker_topic, "marker");
}

}  // namespace
}  // namespace korvane::test
