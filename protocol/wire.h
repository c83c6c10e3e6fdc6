#pragma once
// The bytes of a Korvane message: a fixed 16-byte header followed by a body.
// One message travels as one ENet packet, so the body is simply everything
// after the header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane {

using TopicKey = std::uint64_t;

// Undefined values arrive from the network and must be carried, not
// rejected, so every enumeration spans its whole underlying type.
enum class MessageType : std::uint8_t {
  unknown = 0,
  topic_request = 1,
  topic_response = 2,
  publish = 3,
  subscribe = 4,
  unsubscribe = 5,
  fanout = 6,
};

enum class Origin : std::uint8_t {
  unknown = 0,
  client = 1,
  server = 2,
  leaf = 3,
};

enum class Version : std::uint16_t {
  v1 = 1,
};

inline constexpr std::size_t header_size = 16;

// The server's host has this many peer slots; a further client is not
// answered until one frees up.
inline constexpr std::size_t max_clients = 8;

// What a server holds for one client's messages that it has not yet
// acknowledged before it disconnects the client as too slow: 64 MiB,
// counting ENet's bookkeeping of a little over 100 bytes a message.
inline constexpr std::size_t max_unacknowledged_bytes = 64 * 1024 * 1024;

// The largest message a host accepts: ENet's default packet size limit
// (32 MiB), which the server keeps, header included.
inline constexpr std::size_t max_message_size = 32 * 1024 * 1024;

using KeyBytes = std::array<std::uint8_t, 8>;

// The in-memory image is the wire image, byte for byte. Multi-byte fields
// are kept as bytes in their wire order (version little-endian, topic key
// big-endian) so the record has alignment 1 and can be laid over any
// received buffer; the accessors below convert on every host alike.
struct Header {
  std::array<std::uint8_t, 4> reserved;
  std::array<std::uint8_t, 2> version;
  Origin origin;
  MessageType type;
  KeyBytes topic_key;
};

static_assert(sizeof(Header) == header_size);
static_assert(alignof(Header) == 1);
static_assert(offsetof(Header, reserved) == 0);
static_assert(offsetof(Header, version) == 4);
static_assert(offsetof(Header, origin) == 6);
static_assert(offsetof(Header, type) == 7);
static_assert(offsetof(Header, topic_key) == 8);

constexpr Version version_of(const Header& header) {
  return static_cast<Version>(header.version[0] | (header.version[1] << 8));
}

constexpr void set_version(Header& header, Version version) {
  const auto value = static_cast<std::uint16_t>(version);
  header.version = {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8)};
}

constexpr TopicKey decode_key(const KeyBytes& bytes) {
  TopicKey key = 0;
  for (const std::uint8_t byte : bytes) key = (key << 8) | byte;
  return key;
}

constexpr KeyBytes encode_key(TopicKey key) {
  KeyBytes bytes{};
  for (std::size_t i = bytes.size(); i-- > 0; key >>= 8) bytes[i] = static_cast<std::uint8_t>(key & 0xFF);
  return bytes;
}

constexpr TopicKey topic_key_of(const Header& header) { return decode_key(header.topic_key); }

// A version 1 header with reserved bytes zero.
constexpr Header make_header(Origin origin, MessageType type, const KeyBytes& key_bytes) {
  Header header{};
  set_version(header, Version::v1);
  header.origin = origin;
  header.type = type;
  header.topic_key = key_bytes;
  return header;
}

constexpr Header make_header(Origin origin, MessageType type, TopicKey key) {
  return make_header(origin, type, encode_key(key));
}

// A header as a client writes it: reserved zero, version 1, origin client.
constexpr Header client_header(MessageType type, TopicKey key) { return make_header(Origin::client, type, key); }

// A header as the server writes it: reserved zero, version 1, origin server.
constexpr Header server_header(MessageType type, const KeyBytes& key_bytes) {
  return make_header(Origin::server, type, key_bytes);
}

constexpr Header server_header(MessageType type, TopicKey key) { return server_header(type, encode_key(key)); }

// A received message, viewed in place: valid only while its bytes live.
struct Message {
  const Header& header;
  std::span<const std::uint8_t> payload;
};

// `data` must hold at least header_size bytes.
inline Message view_message(const std::uint8_t* data, std::size_t size) {
  return Message{*reinterpret_cast<const Header*>(data), {data + header_size, size - header_size}};
}

}  // namespace korvane
