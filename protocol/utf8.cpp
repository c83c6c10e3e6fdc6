/*
 * Decodes one code point per call: the lead byte fixes how many continuation bytes follow, each
 * adds six bits, and the index passes them only after the value is accepted.
 */
#include "protocol/utf8.h"

namespace korvane {

std::optional<char32_t> next_code_point(std::span<const std::uint8_t> bytes, std::size_t& i) {
  // Needs i < bytes.size(): this byte is read before any check.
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
  if (bytes.size() - i < length) return std::nullopt;
  for (std::size_t k = 0; k < length; ++k) {
    const std::uint8_t next = bytes[i + k];
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  i += length;
  return value;
}

}  // namespace korvane
