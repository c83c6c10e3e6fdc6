// Fuzzes the wire protocol with one received packet per input: the in-place
// view, every text form and re-encoding, each checked against the bytes
// themselves rather than against the code that produced them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/encode.h"
#include "protocol/text.h"
#include "protocol/wire.h"

namespace {

using korvane::Header;
using korvane::MessageType;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "protocol_fuzzer: %s\n", what);
    std::abort();
  }
}

unsigned little_endian_16(const std::uint8_t* bytes) { return bytes[0] | (unsigned{bytes[1]} << 8); }

const char* version_word(unsigned value) { return value == 1 ? "v1" : "invalid"; }

const char* origin_word(unsigned value) {
  static const char* const words[] = {"unknown", "client", "server", "leaf"};
  return value < 4 ? words[value] : "invalid";
}

const char* type_word(unsigned value) {
  static const char* const words[] = {"unknown",   "topic_request", "topic_response", "publish",
                                      "subscribe", "unsubscribe",   "fanout"};
  return value < 7 ? words[value] : "invalid";
}

std::string expected_header_text(const std::uint8_t* data) {
  unsigned long long key = 0;
  for (int i = 8; i < 16; ++i) key = (key << 8) | data[i];
  return std::string("Header { version: ") + version_word(little_endian_16(data + 4)) +
         ", origin: " + origin_word(data[6]) + ", type: " + type_word(data[7]) +
         ", topic_key: " + std::to_string(key) + " }";
}

std::string expected_message_text(const std::uint8_t* data, std::size_t size) {
  std::string text = "Message { " + expected_header_text(data) + ", Payload { ";
  for (std::size_t i = korvane::header_size; i < size; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, i == korvane::header_size ? "0x%02x" : " 0x%02x", data[i]);
    text += hex;
  }
  return text + " } }";
}

// Kept across inputs, as the server keeps its send buffer: longer messages
// leave bytes behind that a later, shorter encoding must not show.
std::vector<std::uint8_t> send_buffer;

void check_enumerations(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size && i < 2; ++i) {
    require(korvane::to_string(static_cast<korvane::Origin>(data[i])) == origin_word(data[i]), "origin word");
    require(korvane::to_string(static_cast<MessageType>(data[i])) == type_word(data[i]), "type word");
  }
  if (size >= 2) {
    const unsigned version = little_endian_16(data);
    require(korvane::to_string(static_cast<korvane::Version>(version)) == version_word(version), "version word");
  }
}

void check_message(const std::uint8_t* data, std::size_t size) {
  const korvane::Message message = korvane::view_message(data, size);
  require(reinterpret_cast<const std::uint8_t*>(&message.header) == data, "header is not read in place");
  require(message.payload.data() == data + korvane::header_size, "payload does not follow the header");
  require(message.payload.size() == size - korvane::header_size, "payload length");

  unsigned long long key = 0;
  for (int i = 8; i < 16; ++i) key = (key << 8) | data[i];
  require(korvane::topic_key_of(message.header) == key, "topic key is not big-endian");
  require(static_cast<unsigned>(korvane::version_of(message.header)) == little_endian_16(data + 4),
          "version is not little-endian");
  require(korvane::encode_key(key) == message.header.topic_key, "key does not re-encode to its bytes");

  require(korvane::to_string(message.header) == expected_header_text(data), "header text");
  require(korvane::to_string(message) == expected_message_text(data, size), "message text");

  // Re-encoding what was received gives the same bytes back.
  const auto encoded = korvane::encode_message(send_buffer, message.header, message.payload);
  require(encoded.data() == send_buffer.data(), "encoding is not in the send buffer");
  require(encoded.size() == size && std::memcmp(encoded.data(), data, size) == 0, "encoding round trip");

  // The server's own header for the same type and key: reserved zero,
  // version 1, origin server, the key bytes unchanged whichever way given.
  const std::uint8_t prefix[] = {0, 0, 0, 0, 1, 0, 2, data[7]};
  for (const Header& own : {korvane::server_header(message.header.type, message.header.topic_key),
                            korvane::server_header(message.header.type, key)}) {
    const auto bytes = reinterpret_cast<const std::uint8_t*>(&own);
    require(std::memcmp(bytes, prefix, sizeof prefix) == 0, "server header prefix");
    require(std::memcmp(bytes + 8, data + 8, 8) == 0, "server header key bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_enumerations(data, size);
  // Shorter packets are malformed and never viewed.
  if (size >= korvane::header_size) check_message(data, size);
  return 0;
}
