/*
 * Builds log text for a header or a whole message by appending to one string. Both forms go
 * through append_header(), so a header reads the same alone or inside a message. The message form
 * works out an upper bound for its length first, so the string does not regrow, and then writes
 * the payload as spaced hex through a raw pointer.
 */
#include "protocol/text.h"

#include <array>
#include <charconv>

namespace korvane {

namespace {

// "0x00" … "0xff": four characters per byte value, looked up rather than
// formatted, since a payload can be large and is rendered byte by byte.
constexpr auto hex_table = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<std::array<char, 4>, 256> table{};
  // The high four bits pick the first digit and the low four the second: 0x2f gives '2', then 'f'.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = {'0', 'x', digits[i >> 4], digits[i & 0xF]};
  return table;
}();

void append_header(std::string& out, const Header& header) {
  out += "Header { version: ";
  out += to_string(version_of(header));
  out += ", origin: ";
  out += to_string(header.origin);
  out += ", type: ";
  out += to_string(header.type);
  out += ", topic_key: ";
  char digits[20];
  // The largest key, 18446744073709551615, has exactly 20 digits, so the conversion always fits.
  // to_chars writes no terminator, hence the append by range.
  const auto end = std::to_chars(digits, digits + sizeof digits, topic_key_of(header)).ptr;
  out.append(digits, end);
  out += " }";
}

}  // namespace

std::string_view to_string(Version version) { return version == Version::v1 ? "v1" : "invalid"; }

std::string_view to_string(Origin origin) {
  switch (origin) {
    case Origin::unknown: return "unknown";
    case Origin::client: return "client";
    case Origin::server: return "server";
    case Origin::leaf: return "leaf";
  }
  // Reached when a byte off the wire matches no enumerator, 9 for example.
  return "invalid";
}

std::string_view to_string(MessageType type) {
  switch (type) {
    case MessageType::unknown: return "unknown";
    case MessageType::topic_request: return "topic_request";
    case MessageType::topic_response: return "topic_response";
    case MessageType::publish: return "publish";
    case MessageType::subscribe: return "subscribe";
    case MessageType::unsubscribe: return "unsubscribe";
    case MessageType::fanout: return "fanout";
  }
  return "invalid";
}

std::string to_string(const Header& header) {
  std::string out;
  append_header(out, header);
  return out;
}

std::string to_string(const Message& message) {
  constexpr std::string_view open = "Message { ";
  constexpr std::string_view middle = ", Payload { ";
  constexpr std::string_view close = " } }";
  constexpr std::size_t longest_header = 99;  // every word and the key at their longest
  const std::size_t n = message.payload.size();

  std::string out;
  // Each byte takes four characters plus a space between neighbours, so 2 bytes need 5 * 2 - 1 =
  // 9. For an empty payload the subtraction would wrap round to a huge size.
  out.reserve(open.size() + longest_header + middle.size() + (n == 0 ? 0 : 5 * n - 1) + close.size());
  out += open;
  append_header(out, message.header);
  out += middle;

  if (n > 0) {
    const std::size_t start = out.size();
    out.resize(start + 5 * n - 1);
    char* p = out.data() + start;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) *p++ = ' ';
      const auto& hex = hex_table[message.payload[i]];
      p[0] = hex[0];
      p[1] = hex[1];
      p[2] = hex[2];
      p[3] = hex[3];
      p += 4;
    }
  }
  out += close;
  return out;
}

}  // namespace korvane
