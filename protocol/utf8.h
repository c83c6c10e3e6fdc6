#pragma once
// UTF-8 decoding for showing payloads and names as text: strict (no
// overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane {

// Decodes the code point at `i` and moves `i` past it; on an invalid
// sequence returns nothing and moves `i` past the first byte only.
std::optional<char32_t> next_code_point(std::span<const std::uint8_t> bytes, std::size_t& i);

}  // namespace korvane
