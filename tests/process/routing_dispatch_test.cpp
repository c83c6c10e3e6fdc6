// What the server does with every message a client may send: short packets
// and types it does not accept are logged and dropped without a reply or
// any change of state; the header fields it does not read change nothing.

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "support/bus.h"
#include "client/raw_access.h"

namespace korvane::test {
namespace {

constexpr TopicKey watched = 5;
constexpr TopicKey marker_topic = 9;

struct Dropped {
  std::string label;
  Bytes packet;
  std::string warning;
  bool traced;  // whether the debug line for a received message is written
};

void PrintTo(const Dropped& c, std::ostream* out) { *out << c.label; }

std::vector<Dropped> dropped_cases() {
  // Typed packets carry the watched key and a name-like body, so that
  // routing them as a publish, a subscription or a topic request would show.
  const auto typed = [](std::uint8_t type) { return frame(type, watched, "name"); };
  const Bytes full = typed(static_cast<std::uint8_t>(MessageType::subscribe));
  return {
      {"0 bytes", {}, "Ignoring malformed packet from client 1: expected at least 16 bytes, got 0", false},
      {"15 bytes", Bytes(full.begin(), full.begin() + 15),
       "Ignoring malformed packet from client 1: expected at least 16 bytes, got 15", false},
      {"type 0", typed(0), "Unhandled message type: unknown", true},
      {"type 2", typed(2), "Unhandled message type: topic_response", true},
      {"type 6", typed(6), "Unhandled message type: fanout", true},
      {"type 7", typed(7), "Unhandled message type: invalid", true},
      {"type 255", typed(255), "Unhandled message type: invalid", true},
  };
}

class DroppedMessage : public testing::TestWithParam<Dropped> {};

TEST_P(DroppedMessage, GetsNoReplyAndChangesNothing) {
  const Dropped& c = GetParam();
  Bus bus(2, {{"QUILL_LOG_LEVEL", "debug"}});
  Connection& sender = bus[0];
  Connection& watcher = bus[1];
  sender.subscribe(marker_topic);
  watcher.subscribe(watched);
  sender.sync("probe", deadline);  // key 1
  watcher.sync("probe", deadline);

  send_raw(sender, c.packet);

  // No reply: the first message the sender gets answers its next request,
  // and "name" was not registered by the dropped packet.
  send_raw(sender, frame(MessageType::topic_request, 0, "name"));
  const auto reply = receive_raw(sender, deadline);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (Bytes{0, 0, 0, 0, 1, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 2, 'n', 'a', 'm', 'e'}));

  // Nothing was forwarded to the watcher, a subscriber of the packet's key:
  // the first thing it gets is what the sender publishes next.
  sender.publish(watched, "after");
  const auto forwarded = receive_raw(watcher, deadline);
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(std::string(forwarded->begin() + header_size, forwarded->end()), "after");

  // The sender was not subscribed to the packet's key.
  watcher.publish(watched, "not for the sender");
  watcher.publish(marker_topic, "marker");
  const auto delivery = sender.receive(deadline);
  ASSERT_TRUE(delivery.has_value());
  EXPECT_EQ(delivery->key, marker_topic);

  // The last line the sender's messages cause; every earlier one is written.
  ASSERT_TRUE(bus.wait_for_message("Forwarded message from client 1 to client 2 for topic key 5"));
  const auto messages = bus.messages();
  EXPECT_EQ(count_messages(messages, c.warning), 1u);
  EXPECT_EQ(find_message(messages, "Client 1 subscribed to topic key 5"), messages.size());
  // The sender's messages since the probe: the dropped one (when it had a
  // header), then the topic request and the publish.
  std::size_t received = 0;
  for (const std::string& m : messages) {
    if (m.starts_with("Received message from client 1: ")) ++received;
  }
  EXPECT_EQ(received, (c.traced ? 1u : 0u) + 4u) << "subscribe, probe, dropped?, request, publish";
}

INSTANTIATE_TEST_SUITE_P(Routing, DroppedMessage, testing::ValuesIn(dropped_cases()),
                         [](const testing::TestParamInfo<Dropped>& info) {
                           std::string name;
                           for (const char ch : info.param.label) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
                           }
                           return name;
                         });

TEST(Dispatch, FieldsTheServerDoesNotReadChangeNothing) {
  Bus bus(2);
  // reserved FF FF FF FF, version bytes 00 01 (256), origin 7: routed by
  // type and key like any other message.
  const auto foreign = [](MessageType type, TopicKey key, std::string_view body) {
    Bytes message = frame(type, key, body);
    message[0] = message[1] = message[2] = message[3] = 0xFF;
    message[4] = 0x00;
    message[5] = 0x01;
    message[6] = 7;
    return message;
  };

  // A subscribe with a body too: the body is not read.
  send_raw(bus[0], foreign(MessageType::subscribe, 3, "ignored"));
  send_raw(bus[0], foreign(MessageType::topic_request, 77, "foreign"));
  const auto reply = receive_raw(bus[0], deadline);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (Bytes{0, 0, 0, 0, 1, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 1, 'f', 'o', 'r', 'e', 'i', 'g', 'n'}));

  send_raw(bus[1], foreign(MessageType::publish, 3, "hi"));
  const auto fanout = receive_raw(bus[0], deadline);
  ASSERT_TRUE(fanout.has_value());
  EXPECT_EQ(*fanout, (Bytes{0, 0, 0, 0, 1, 0, 2, 6, 0, 0, 0, 0, 0, 0, 0, 3, 'h', 'i'}));

  send_raw(bus[0], foreign(MessageType::unsubscribe, 3, "ignored"));
  bus[0].subscribe(4);
  bus[0].sync("probe", deadline);
  bus[1].publish(3, "not any more");
  bus[1].publish(4, "marker");
  const auto delivery = bus[0].receive(deadline);
  ASSERT_TRUE(delivery.has_value());
  EXPECT_EQ(delivery->key, 4u);
}

TEST(Dispatch, AnyChannelIsAccepted) {
  Bus bus(2);
  send_raw(bus[0], frame(MessageType::subscribe, 3), 1);
  // Channels are ordered separately: the answer on channel 1 proves the
  // subscription on channel 1 is in effect.
  send_raw(bus[0], frame(MessageType::topic_request, 0, "on channel 1"), 1);
  const auto reply = receive_raw(bus[0], deadline);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(topic_key_of(view_message(reply->data(), reply->size()).header), 1u);
  bus[1].publish(3, "hello");
  const auto delivery = bus[0].receive(deadline);
  ASSERT_TRUE(delivery.has_value());
  EXPECT_EQ(text_of(delivery->payload), "hello");
}

}  // namespace
}  // namespace korvane::test
