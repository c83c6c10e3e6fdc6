#pragma once
// Bytes as tests build and show them.

#include <string>
#include <string_view>

#include <korvane/client.h>

namespace korvane::test {

korvane::Bytes bytes_of(std::string_view text);
std::string text_of(const korvane::Bytes& bytes);

// Two lower-case hex digits a byte, nothing between them.
std::string hex_of(std::string_view bytes);

}  // namespace korvane::test
