/*
 * Checks the message format in both directions, byte by byte. Outgoing messages are built with
 * server_header and encode_message into a caller's buffer, then compared with literal bytes.
 * Incoming ones are assembled by raw_message, read through view_message, and checked as decoded
 * fields or as the text that to_string gives. Because raw_message takes plain bytes instead of
 * enumeration values, the tests can also feed in versions, origins and types that have no defined
 * meaning.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "protocol/encode.h"
#include "protocol/text.h"
#include "protocol/wire.h"

namespace korvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Copies the view into a vector, so the matchers work on a container that no longer depends on the
// encode buffer.
std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> view) { return {view.begin(), view.end()}; }

// A received message as raw bytes: the header fields given byte for byte,
// then the body.
Bytes raw_message(std::array<std::uint8_t, 4> reserved, std::array<std::uint8_t, 2> version, std::uint8_t origin,
                  std::uint8_t type, KeyBytes key, const Bytes& body = {}) {
  // The order of these appends is the header layout: 4 reserved bytes, 2 of version, 1 of origin,
  // 1 of type and 8 of key, 16 in all before the body.
  Bytes m(reserved.begin(), reserved.end());
  m.insert(m.end(), version.begin(), version.end());
  m.push_back(origin);
  m.push_back(type);
  m.insert(m.end(), key.begin(), key.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

std::string text_of(const Bytes& m) { return to_string(view_message(m.data(), m.size())); }

constexpr KeyBytes zero_key{};
constexpr std::array<std::uint8_t, 4> no_reserved{};
// The version goes low byte first, unlike the topic key, which goes high byte first.
constexpr std::array<std::uint8_t, 2> v1_bytes{0x01, 0x00};

// --- The bytes the server sends ------------------------------------------

TEST(Encoding, TopicResponseForNewsWithKeyOne) {
  const Bytes name{0x6E, 0x65, 0x77, 0x73};
  Bytes buffer;
  const auto message = encode_message(buffer, server_header(MessageType::topic_response, TopicKey{1}), name);
  EXPECT_THAT(bytes_of(message), ElementsAreArray<std::uint8_t>({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x02, 0x00,
                                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x6E, 0x65,
                                                                 0x77, 0x73}));
}

// The publish comes from a client that fills the fields the server ignores
// with odd values; none of them may leak into the fanout.
TEST(Encoding, FanoutCopiesThePublishKeyAndPayloadUnderAServerPrefix) {
  const Bytes publish = raw_message({0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x01}, 7, 3,
                                    {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, {0x00, 0xFF, 0x10});
  const Message received = view_message(publish.data(), publish.size());
  Bytes buffer;
  const auto fanout =
      encode_message(buffer, server_header(MessageType::fanout, received.header.topic_key), received.payload);

  // An assertion that stops the test, since first(8) and subspan(8) below need a fanout of at
  // least 8 bytes.
  ASSERT_EQ(fanout.size(), publish.size());
  EXPECT_THAT(bytes_of(fanout.first(8)), ElementsAreArray<std::uint8_t>({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x06}));
  // From byte 8 on, the key and the payload must equal the publish unchanged: 8 + 3 = 11 bytes.
  EXPECT_THAT(bytes_of(fanout.subspan(8)), ElementsAreArray(publish.begin() + 8, publish.end()));
}

TEST(Encoding, EmptyBodyGivesTheBareHeader) {
  Bytes buffer;
  const auto message = encode_message(buffer, server_header(MessageType::topic_response, TopicKey{3}), {});
  // The matcher compares the length too, so exactly 16 bytes means that nothing follows the key.
  EXPECT_THAT(bytes_of(message), ElementsAreArray<std::uint8_t>({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x02, 0x00,
                                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}));
}

// One buffer serves every outgoing message: after the largest one it must
// not allocate again, and a shorter message must not carry bytes of a
// longer one that came before it.
TEST(Encoding, ReusedBufferHoldsExactlyTheLatestMessageInTheSameStorage) {
  const Bytes largest(1000, 0xAB);
  const Bytes longer(300, 0x11);
  const Bytes shorter{0x22, 0x33};

  Bytes buffer;
  encode_message(buffer, server_header(MessageType::fanout, TopicKey{9}), largest);
  // Taken after the largest message, when the buffer has all the room that the loop below needs.
  // An unchanged pointer and capacity then show that no later message reallocated.
  const std::uint8_t* storage = buffer.data();
  const std::size_t capacity = buffer.capacity();

  // The order matters: a 2-byte body follows a 300-byte and then a 1000-byte one, which would
  // expose leftovers, and the largest comes again to show that shrinking gave up no storage.
  for (const Bytes* body : {&longer, &shorter, &largest, &shorter}) {
    SCOPED_TRACE(body->size());
    // Using the body size as the key changes the header on each pass (300, 2, 1000, 2), so a
    // header left from the previous message would be noticed.
    const Header header = server_header(MessageType::fanout, TopicKey{body->size()});
    const auto message = encode_message(buffer, header, *body);

    // Reads the header object's own memory as the expected bytes, which works because its layout
    // in memory is the layout on the wire.
    Bytes expected(reinterpret_cast<const std::uint8_t*>(&header),
                   reinterpret_cast<const std::uint8_t*>(&header) + header_size);
    expected.insert(expected.end(), body->begin(), body->end());
    EXPECT_THAT(bytes_of(message), ElementsAreArray(expected));
    EXPECT_EQ(message.data(), buffer.data());
    // The buffer itself must shrink to the message, not just the returned view. As that view
    // points into the buffer, it describes the message only until the next encode.
    EXPECT_THAT(buffer, ElementsAreArray(expected));
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(buffer.capacity(), capacity);
  }
}

// --- Topic keys: big-endian on the wire ----------------------------------

TEST(TopicKeyBytes, AreReadBigEndian) {
  // The 1 stands in the second-lowest place, worth 256; read from the other end it would be worth
  // 2^48.
  const KeyBytes bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(decode_key(bytes), 256u);
  const Bytes m = raw_message(no_reserved, v1_bytes, 1, 4, bytes);
  EXPECT_EQ(topic_key_of(view_message(m.data(), m.size()).header), 256u);
}

TEST(TopicKeyBytes, EncodeAndDecodeRoundTrip) {
  struct Case {
    TopicKey key;
    KeyBytes bytes;
  };
  // 0 and the maximum look the same in either byte order; the three between them settle the
  // direction, and the one with eight different bytes reveals any swapped pair.
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {42, {0, 0, 0, 0, 0, 0, 0, 0x2A}},
      {256, {0, 0, 0, 0, 0, 0, 0x01, 0x00}},
      {0x0102030405060708, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {std::numeric_limits<TopicKey>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Encoding and decoding are each held against the literal bytes, because a round trip alone
    // would also pass if both used the same wrong order.
    EXPECT_EQ(encode_key(c.key), c.bytes);
    EXPECT_EQ(decode_key(c.bytes), c.key);
    EXPECT_EQ(server_header(MessageType::topic_response, c.key).topic_key, c.bytes);
  }
}

// --- Text form ------------------------------------------------------------

TEST(MessageText, Examples) {
  struct Case {
    Bytes message;
    std::string text;
  };
  // The last case has undefined values in version, origin and type: the text still comes out
  // whole, with "invalid" in their places and the key as an unsigned decimal.
  const Case cases[] = {
      {raw_message(no_reserved, v1_bytes, 1, 3, {0, 0, 0, 0, 0, 0, 0, 5}, {0x68, 0x69}),
       "Message { Header { version: v1, origin: client, type: publish, topic_key: 5 }, Payload { 0x68 0x69 } }"},
      {raw_message(no_reserved, v1_bytes, 1, 1, zero_key, {0x0A, 0xFF, 0x00}),
       "Message { Header { version: v1, origin: client, type: topic_request, topic_key: 0 }, Payload { 0x0a 0xff "
       "0x00 } }"},
      {raw_message(no_reserved, {0x00, 0x01}, 9, 200, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "Message { Header { version: invalid, origin: invalid, type: invalid, topic_key: 18446744073709551615 }, "
       "Payload {  } }"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.message), c.text);
}

TEST(MessageText, HeaderTextIsTheMessageTextWithoutPayload) {
  const Bytes m = raw_message(no_reserved, v1_bytes, 2, 6, {0, 0, 0, 0, 0, 0, 0x01, 0x00});
  EXPECT_EQ(to_string(view_message(m.data(), m.size()).header),
            "Header { version: v1, origin: server, type: fanout, topic_key: 256 }");
}

TEST(MessageText, PayloadRendering) {
  struct Case {
    Bytes payload;
    std::string tail;
  };
  // An empty payload leaves two spaces between the braces, one from each brace; bytes are two
  // lowercase hex digits, separated by single spaces.
  const Case cases[] = {
      {{}, ", Payload {  } }"},
      {{0x0A}, ", Payload { 0x0a } }"},
      {{0x00, 0x7F, 0x80, 0xAB}, ", Payload { 0x00 0x7f 0x80 0xab } }"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(text_of(raw_message(no_reserved, v1_bytes, 1, 3, zero_key, c.payload)), EndsWith(c.tail));
  }
}

TEST(MessageText, LongPayloadIsRenderedWhole) {
  Bytes payload(4096);
  // The cast keeps the low byte, so the payload runs through 0x00 to 0xff sixteen times.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  const std::string text = text_of(raw_message(no_reserved, v1_bytes, 1, 3, zero_key, payload));
  const std::string prefix =
      "Message { Header { version: v1, origin: client, type: publish, topic_key: 0 }, Payload { ";
  // Each byte takes five characters, such as "0x00 ", except that the last has no space after it;
  // " } }" then adds four. For 4096 bytes that is 20483 characters after the prefix.
  ASSERT_EQ(text.size(), prefix.size() + 5 * payload.size() - 1 + 4);
  // This run occurs only where the byte values wrap around, so it shows that the middle of the
  // payload is there and in order.
  EXPECT_THAT(text, HasSubstr("0xfe 0xff 0x00 0x01"));
  EXPECT_THAT(text, EndsWith("0xfe 0xff } }"));
}

TEST(MessageText, ReservedBytesAreNotShown) {
  const Bytes body{0x01};
  const std::string plain = text_of(raw_message(no_reserved, v1_bytes, 1, 3, zero_key, body));
  for (const std::array<std::uint8_t, 4> reserved :
       {std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}, std::array<std::uint8_t, 4>{0x01, 0x00, 0x00, 0x00}}) {
    EXPECT_EQ(text_of(raw_message(reserved, v1_bytes, 1, 3, zero_key, body)), plain);
  }
}

// Every word of every enumeration, plus "invalid" at the first undefined
// value and at the top of the byte.
TEST(EnumerationWords, TypesAndOrigins) {
  struct Case {
    std::uint8_t value;
    const char* type;
    const char* origin;
  };
  const Case cases[] = {
      {0, "unknown", "unknown"},   {1, "topic_request", "client"},  {2, "topic_response", "server"},
      {3, "publish", "leaf"},      {4, "subscribe", "invalid"},     {5, "unsubscribe", "invalid"},
      {6, "fanout", "invalid"},    {7, "invalid", "invalid"},       {255, "invalid", "invalid"},
  };
  for (const Case& c : cases) {
    // The cast makes the trace print a number; a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(static_cast<int>(c.value));
    EXPECT_EQ(to_string(static_cast<MessageType>(c.value)), c.type);
    EXPECT_EQ(to_string(static_cast<Origin>(c.value)), c.origin);
    // One value fills both the origin and the type byte, so 3 must read as "leaf" in one place and
    // "publish" in the other, which would reveal mixed-up fields.
    const Bytes m = raw_message(no_reserved, v1_bytes, c.value, c.value, zero_key);
    EXPECT_THAT(text_of(m), HasSubstr(std::string("origin: ") + c.origin + ", type: " + c.type + ","));
  }
}

TEST(EnumerationWords, VersionIsReadLittleEndian) {
  struct Case {
    std::array<std::uint8_t, 2> bytes;
    const char* word;
  };
  // The first two cases hold the same bytes in opposite order: 0x01 0x00 is 1, while 0x00 0x01 is
  // 256 and must not pass for v1. Zero is "invalid" here, whereas for types and origins it is
  // "unknown".
  const Case cases[] = {
      {{0x01, 0x00}, "v1"},
      {{0x00, 0x01}, "invalid"},
      {{0x00, 0x00}, "invalid"},
      {{0x02, 0x00}, "invalid"},
      {{0xFF, 0xFF}, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const Bytes m = raw_message(no_reserved, c.bytes, 1, 3, zero_key);
    EXPECT_EQ(to_string(version_of(view_message(m.data(), m.size()).header)), c.word);
    // The comma closes the word, so a longer one that merely begins with "v1" would not match.
    EXPECT_THAT(text_of(m), HasSubstr(std::string("{ version: ") + c.word + ","));
  }
}

}  // namespace
}  // namespace korvane
