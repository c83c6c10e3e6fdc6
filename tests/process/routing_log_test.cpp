// What routing writes to the log: the debug trace of every received
// message, ahead of the lines the message causes; the subscription lines;
// and silence at debug level by default. How names outside printable ASCII
// are written is the logging setup's doing, tested in logging_test.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bus.h"
#include "client/raw_access.h"

namespace korvane::test {
namespace {

using namespace std::string_literals;

// Handed to the Bus of the tests that read debug lines; the other tests build theirs without it
// and so see the default level.
const ServerProcess::Environment debug = {{"QUILL_LOG_LEVEL", "debug"}};

TEST(RoutingLog, EveryReceivedMessageIsTracedInFull) {
  struct Case {
    Bytes packet;
    std::string text;
  };
  // The version sits in bytes 4 and 5, low byte first, so 00 01 reads as 256 rather than 1. With
  // origin 9 and type 200 no header field but the key is known: the three print as invalid, while
  // the key is still written out in decimal.
  Bytes foreign = frame(200, 0xFFFFFFFFFFFFFFFF);
  foreign[4] = 0x00;
  foreign[5] = 0x01;
  foreign[6] = 9;
  // Between them the cases cover a payload, an empty payload, an unknown header and unprintable
  // bytes. The s suffix on the last payload keeps its zero byte, which a plain literal would lose.
  const std::vector<Case> cases = {
      {frame(MessageType::publish, 5, "hi"),
       "Message { Header { version: v1, origin: client, type: publish, topic_key: 5 }, Payload { 0x68 0x69 } }"},
      {frame(MessageType::subscribe, 256),
       "Message { Header { version: v1, origin: client, type: subscribe, topic_key: 256 }, Payload {  } }"},
      {foreign,
       "Message { Header { version: invalid, origin: invalid, type: invalid, topic_key: 18446744073709551615 }, "
       "Payload {  } }"},
      {frame(MessageType::topic_request, 0, "\n\xFF\0"s),
       "Message { Header { version: v1, origin: client, type: topic_request, topic_key: 0 }, "
       "Payload { 0x0a 0xff 0x00 } }"},
  };
  Bus bus(1, debug);
  for (const Case& c : cases) send_raw(bus[0], c.packet);
  bus[0].sync("probe", deadline);
  // The key is 2 because the raw topic_request above already took key 1 for its three-byte name.
  // This line is caused by the last message sent, so once it is there the traces of the cases are
  // too.
  ASSERT_TRUE(bus.wait_for_message("Registered topic 'probe' with key 2"));
  const auto messages = bus.messages();
  // The sync's own request is traced as well, but with "probe" as its payload, so it adds to none
  // of these counts.
  for (const Case& c : cases) {
    EXPECT_EQ(count_messages(messages, "Received message from client 1: " + c.text), 1u) << c.text;
  }
}

TEST(RoutingLog, TheTraceComesBeforeTheLinesTheMessageCauses) {
  Bus bus(2, debug);
  // Client 2 must be subscribed before client 1 publishes, or there would be no forwarded line.
  // Its sync also registers "probe" as key 1, which leaves key 2 for "news".
  bus[1].subscribe(3);
  bus[1].sync("probe", deadline);
  send_raw(bus[0], frame(MessageType::topic_request, 0, "news"));
  bus[0].subscribe(3);
  bus[0].publish(3, "x");
  send_raw(bus[0], frame(MessageType::fanout, 3));
  bus[0].sync("news", deadline);
  // The raw request and the sync each log this line, so the wait is for the second one, which
  // closes the expected list.
  ASSERT_TRUE(bus.wait_for_message("Registered topic 'news' with key 2", 2));

  // Client 1's lines, in the order written: each trace directly followed
  // by what its message caused.
  const std::string trace = "Received message from client 1: Message { Header { version: v1, origin: client, type: ";
  std::vector<std::string> own;
  for (const std::string& m : bus.messages()) {
    // Registration and unhandled lines name no client, so they are matched by their text. Client
    // 2's own lines and the registration of "probe" drop out.
    if (m.find("client 1") != std::string::npos || m.find("Client 1 ") != std::string::npos ||
        m.starts_with("Registered topic 'news'") || m.starts_with("Unhandled")) {
      own.push_back(m);
    }
  }
  // Client 1 is subscribed to key 3 too, yet its publication is forwarded to client 2 alone.
  // Asking for a known name logs the registration line again with the same key.
  const std::vector<std::string> expected = {
      "Client 1 connected",
      trace + "topic_request, topic_key: 0 }, Payload { 0x6e 0x65 0x77 0x73 } }",
      "Registered topic 'news' with key 2",
      trace + "subscribe, topic_key: 3 }, Payload {  } }",
      "Client 1 subscribed to topic key 3",
      trace + "publish, topic_key: 3 }, Payload { 0x78 } }",
      "Forwarded message from client 1 to client 2 for topic key 3",
      trace + "fanout, topic_key: 3 }, Payload {  } }",
      "Unhandled message type: fanout",
      trace + "topic_request, topic_key: 0 }, Payload { 0x6e 0x65 0x77 0x73 } }",
      "Registered topic 'news' with key 2",
  };
  EXPECT_EQ(own, expected);
}

// Each request is logged even if it changes nothing: a second subscribe, a second unsubscribe, or
// leaving key 12, which was never joined. Key 0 is treated like the others.
TEST(RoutingLog, SubscriptionChangesAreAlwaysLogged) {
  Bus bus(1);
  bus[0].subscribe(7);
  bus[0].subscribe(7);
  bus[0].unsubscribe(7);
  bus[0].unsubscribe(7);
  bus[0].unsubscribe(12);
  bus[0].subscribe(0);
  bus[0].sync("probe", deadline);
  ASSERT_TRUE(bus.wait_for_message("Registered topic 'probe' with key 1"));

  std::vector<std::string> changes;
  for (const std::string& m : bus.messages()) {
    if (m.starts_with("Client 1 subscribed") || m.starts_with("Client 1 unsubscribed")) changes.push_back(m);
  }
  const std::vector<std::string> expected = {
      "Client 1 subscribed to topic key 7",     "Client 1 subscribed to topic key 7",
      "Client 1 unsubscribed from topic key 7", "Client 1 unsubscribed from topic key 7",
      "Client 1 unsubscribed from topic key 12", "Client 1 subscribed to topic key 0",
  };
  EXPECT_EQ(changes, expected);
}

TEST(RoutingLog, NoDebugLinesAtTheDefaultLevel) {
  Bus bus(2);
  bus[0].subscribe(7);
  // Client 2 publishes over another connection, so the subscription has to be in place first; the
  // sync's answer shows that it is.
  bus[0].sync("probe", deadline);
  bus[1].publish(7, "hello");
  bus[1].publish(8, "to nobody");
  // The delivery proves that the publication was forwarded, so the missing trace and forwarded
  // lines are due to the level and not to idle routing.
  ASSERT_TRUE(bus[0].receive(deadline).has_value());
  bus[1].sync("end", deadline);
  ASSERT_TRUE(bus.wait_for_message("Registered topic 'end' with key 2"));

  // The whole log is compared, so a single extra line fails the test, including one for the
  // publication on key 8 that nobody receives.
  const std::vector<std::string> expected = {
      "Server started on port " + std::to_string(bus.server().port()),
      "Client 1 connected",
      "Client 2 connected",
      "Client 1 subscribed to topic key 7",
      "Registered topic 'probe' with key 1",
      "Registered topic 'end' with key 2",
  };
  EXPECT_EQ(bus.messages(), expected);
}

}  // namespace
}  // namespace korvane::test
