// How `korvane sub` shows payloads: the text test and base64.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/format.h"
#include "support/bytes.h"

namespace korvane::test {
namespace {

TEST(FormatTest, TextIsValidUtf8WithoutControlCharacters) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"", true},
      {"plain ascii ~", true},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", true},  // 2-, 3- and 4-byte sequences
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF, the last code point
      {"tab\there", false},
      {"line\n", false},
      {std::string("nul\0", 4), false},
      {"del\x7f", false},
      {"\xc2\x85", false},          // U+0085, a C1 control
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe6\x97", false},          // cut short
      {"\x80", false},              // a lone continuation byte
      {"\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(cli::is_text(bytes_of(bytes)), text) << hex_of(bytes);
  }
}

TEST(FormatTest, Base64PadsTheLastGroup) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xff\xff", "////"}};
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(cli::to_base64(bytes_of(bytes)), encoded) << bytes;
}

}  // namespace
}  // namespace korvane::test
