// The topic registry over the network: keys handed out in order of first
// request, names compared byte for byte, replies to the requester alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bus.h"
#include "client/raw_access.h"

namespace korvane::test {
namespace {

using namespace std::string_literals;

// The request as the server sees it, and the first message the client then
// receives, which must be the reply.
Bytes ask(Connection& client, std::string_view name, TopicKey request_key = 0) {
  send_raw(client, frame(MessageType::topic_request, request_key, name));
  auto reply = receive_raw(client, deadline);
  if (!reply) throw std::runtime_error("no topic_response within the deadline");
  return *reply;
}

TopicKey key_of(const Bytes& reply) { return topic_key_of(view_message(reply.data(), reply.size()).header); }

Bytes body_of(const Bytes& reply) { return Bytes(reply.begin() + header_size, reply.end()); }

TEST(TopicRegistry, NewNamesGetTheNextKeyAndKnownNamesTheirOwn) {
  Bus bus(1);
  EXPECT_EQ(bus[0].topic_key("alpha", deadline), 1u);
  EXPECT_EQ(bus[0].topic_key("beta", deadline), 2u);
  // Asked on the wire: the connection would answer a known name itself.
  EXPECT_EQ(key_of(ask(bus[0], "alpha")), 1u);
  EXPECT_EQ(bus[0].topic_key("gamma", deadline), 3u);
}

TEST(TopicRegistry, ReplyIsTheRequestNameUnderAServerHeader) {
  Bus bus(1);
  // 00 00 00 00 reserved, 01 00 version 1, 02 server, 02 topic_response,
  // key 1 big-endian, then the name.
  const Bytes expected = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x6E, 0x65, 0x77, 0x73};
  EXPECT_EQ(ask(bus[0], "news"), expected);
}

TEST(TopicRegistry, NamesAreComparedByteForByte) {
  Bus bus(1);
  struct Case {
    std::string name;
    TopicKey key;
  };
  // Each name is new except where it repeats an earlier one exactly.
  const std::vector<Case> cases = {
      {"Topic", 1},
      {"topic", 2},
      {"TOPIC", 3},
      {"ab\0\xFF\x01"s "cd", 4},
      {"ab", 5},
      {"ab\0"s, 6},
      {"", 7},
      {"Topic", 1},
      {"ab\0\xFF\x01"s "cd", 4},
      {"", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name of " + std::to_string(c.name.size()) + " bytes: " + c.name);
    const Bytes reply = ask(bus[0], c.name);
    ASSERT_EQ(reply.size(), header_size + c.name.size());
    EXPECT_EQ(key_of(reply), c.key);
    EXPECT_EQ(body_of(reply), bytes_of(c.name)) << "the name is echoed byte for byte";
  }
}

TEST(TopicRegistry, TheEmptyNameIsATopicWithASixteenByteReply) {
  Bus bus(1);
  const Bytes reply = ask(bus[0], "");
  const Bytes expected = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x02,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(reply, expected);
  EXPECT_EQ(bus[0].topic_key("next", deadline), 2u);
}

TEST(TopicRegistry, TheKeyInTheRequestHasNoEffect) {
  Bus bus(1);
  const std::vector<TopicKey> request_keys = {0, 1, 2, 5, 0xFFFFFFFFFFFFFFFF, 0x0100000000000000};
  TopicKey expected = 0;
  for (const TopicKey request_key : request_keys) {
    SCOPED_TRACE("request key " + std::to_string(request_key));
    // A new name each time: the sequence goes on regardless of the key asked.
    EXPECT_EQ(key_of(ask(bus[0], "name" + std::to_string(++expected), request_key)), expected);
    // A known name: its own key, not the requested one.
    EXPECT_EQ(key_of(ask(bus[0], "name1", request_key)), 1u);
  }
}

TEST(TopicRegistry, EveryRequesterGetsTheSameKeyAndABystanderNothing) {
  Bus bus(3);
  EXPECT_EQ(bus[1].topic_key("warm-up", deadline), 1u);
  EXPECT_EQ(key_of(ask(bus[0], "shared")), 2u);
  EXPECT_EQ(key_of(ask(bus[1], "shared")), 2u);
  EXPECT_EQ(key_of(ask(bus[0], "shared")), 2u);
  // Client 3 asked nothing so far: the first message it gets is the answer
  // to its own request, so no reply to the others reached it.
  const Bytes own = ask(bus[2], "bystander");
  EXPECT_EQ(body_of(own), bytes_of("bystander"));
  EXPECT_EQ(key_of(own), 3u);
}

TEST(TopicRegistry, KeysOutliveTheClientThatRegisteredThem) {
  Bus bus(2);
  EXPECT_EQ(bus[0].topic_key("kept", deadline), 1u);
  bus.disconnect(0);
  EXPECT_EQ(bus[1].topic_key("other", deadline), 2u);
  EXPECT_EQ(bus[1].topic_key("kept", deadline), 1u);
}

}  // namespace
}  // namespace korvane::test
