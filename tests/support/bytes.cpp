/*
 * Converts between text, byte vectors and hex for tests.
 */
#include "support/bytes.h"

namespace korvane::test {

korvane::Bytes bytes_of(std::string_view text) { return korvane::Bytes(text.begin(), text.end()); }

std::string text_of(const korvane::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string hex_of(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so b >> 4 stays within 0 to 15: 0xAF gives digits 10 and 15, "af".
  for (const unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace korvane::test
