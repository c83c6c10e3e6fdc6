/*
 * Turns a received message into the one line printed for it, as text, hex or JSON.
 * format_message() picks the form: a payload that is_text() accepts is shown as it stands, and
 * another falls back to hex in text format or base64 in JSON. The UTF-8 decoder serves both that
 * test and json_string(), but they treat a bad sequence differently: the test rejects the whole
 * payload, while the JSON writer substitutes a replacement character and carries on.
 */
#include "client/cli/format.h"

#include <algorithm>
#include <optional>

namespace korvane::cli {

namespace {

// Decodes the code point at `i` and moves `i` past it; on an invalid
// sequence returns nothing and moves `i` past the first byte only.
std::optional<char32_t> next_code_point(std::span<const std::uint8_t> bytes, std::size_t& i) {
  const std::uint8_t lead = bytes[i++];
  if (lead < 0x80) return lead;

  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 2, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // `i` is already past the lead byte and so at most bytes.size(), which keeps this subtraction
  // from wrapping; a sequence cut off by the end is invalid.
  if (bytes.size() - i < length) return std::nullopt;
  for (std::size_t k = 0; k < length; ++k) {
    const std::uint8_t next = bytes[i + k];
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence
  // must reach. Surrogates and values past U+10FFFF are not valid UTF-8 either.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  i += length;
  return value;
}

// Line feed and tab count as controls too, so a payload holding one is not printed as text and
// cannot split a message over two lines.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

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
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // The bytes fill 24 bits from the top, and missing ones stay zero. For "Ma" (4D 61) the group
    // is 0x4D6100, whose six-bit parts 19, 22 and 4 give "TWE", then one '=' for the absent third
    // byte.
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

std::string json_string(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto bytes = bytes_of(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    // A failed decode advances one byte, so the loop always ends and a truncated E2 82 becomes two
    // replacement characters.
    const char32_t c = next_code_point(bytes, i).value_or(U'\uFFFD');
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += digits[c >> 4];
          out += digits[c & 0x0F];
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_message(OutputFormat format, std::string_view label, bool named, TopicKey key,
                           std::span<const std::uint8_t> payload, bool prefix) {
  std::string line;
  if (format == OutputFormat::json) {
    line = "{\"topic\":" + (named ? json_string(label) : std::string("null")) + ",\"key\":" + std::to_string(key) +
           ",\"size\":" + std::to_string(payload.size());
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
  // An empty payload passes is_text() and prints as an empty line, after the prefix if there is
  // one.
  if (format == OutputFormat::text && is_text(payload)) {
    line.append(text_of(payload));
  } else {
    line += to_hex(payload);
  }
  line += '\n';
  return line;
}

}  // namespace korvane::cli
