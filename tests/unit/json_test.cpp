// JSON string literals for bytes from anywhere: names, payloads, hosts.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocol/json.h"

namespace korvane::test {
namespace {

TEST(JsonStringTest, IsAlwaysValidJson) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\x01", R"("\t\n\u0001")"},
      {"del\x7f", R"("del\u007f")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      // Each byte of a sequence that is not UTF-8 becomes U+FFFD.
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"\xc3\x28", "\"\xef\xbf\xbd(\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(json_string(text), json) << text;
}

}  // namespace
}  // namespace korvane::test
