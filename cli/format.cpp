/*
 * Turns payload bytes into one printable output line. format_message() picks the form: is_text()
 * decides whether the bytes can be shown as they are, and to_hex() or to_base64() takes over when
 * they cannot. Nothing is kept between calls.
 */
#include "cli/format.h"

#include <algorithm>

#include "protocol/json.h"
#include "protocol/utf8.h"

namespace korvane::cli {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// next_code_point() moves i forward, which is why the loop has no step of its own. An empty
// payload counts as text.
bool is_text(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = next_code_point(bytes, i);
    if (!c || is_control(*c)) return false;
  }
  return true;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string to_base64(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // Up to three bytes fill 24 bits from the top, and missing ones stay zero. The single byte
    // 0x4D gives the indexes 19 and 16, then two pads: "TQ==".
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    out += alphabet[(group >> 18) & 0x3F];
    out += alphabet[(group >> 12) & 0x3F];
    out += n > 1 ? alphabet[(group >> 6) & 0x3F] : '=';
    out += n > 2 ? alphabet[group & 0x3F] : '=';
  }
  return out;
}

std::string format_message(OutputFormat format, std::string_view label, bool named, TopicKey key,
                           std::span<const std::uint8_t> payload, bool prefix) {
  std::string line;
  if (format == OutputFormat::json) {
    line = "{\"topic\":" + (named ? json_string(label) : std::string("null")) + ",\"key\":" + std::to_string(key) +
           ",\"size\":" + std::to_string(payload.size());
    // The field's name tells a reader how to get the bytes back, so a payload that is not text is
    // still carried whole.
    if (is_text(payload)) {
      line += ",\"text\":" + json_string(text_of(payload));
    } else {
      line += ",\"base64\":\"" + to_base64(payload) + "\"";
    }
    line += "}\n";
    return line;
  }
  if (prefix) {
    line.append(label);
    line += ": ";
  }
  // Text format falls back to hex for a payload that would break the line: "a", line feed, "b"
  // prints as 610a62.
  if (format == OutputFormat::text && is_text(payload)) {
    line.append(text_of(payload));
  } else {
    line += to_hex(payload);
  }
  line += '\n';
  return line;
}

}  // namespace korvane::cli
