// The bridge's mapping from topic names to NATS subjects and back: a table
// of cases, every byte value, and what the reverse refuses.

#include <gtest/gtest.h>

#include <string>

#include "bridge/subject_mapping.h"

namespace korvane::bridge {
namespace {

struct TokenCase {
  std::string name;
  std::string token;
};

class SubjectTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(SubjectTokenTest, MapsAndMapsBack) {
  const auto& c = GetParam();
  EXPECT_EQ(subject_token(c.name), c.token);
  // name_of_token gives an optional, so a refused token fails here as well as a wrong name does.
  EXPECT_EQ(name_of_token(c.token), c.name);
}

// The empty name becomes a lone %, as a subject needs something after its prefix. The % is itself
// escaped, so the name %2E becomes %252E and cannot be confused with a dot. The zero byte needs an
// explicit length, or the string would end before it.
INSTANTIATE_TEST_SUITE_P(
    Names, SubjectTokenTest,
    ::testing::Values(TokenCase{"news", "news"}, TokenCase{"Az09_-", "Az09_-"}, TokenCase{"", "%"},
                      TokenCase{"a.b", "a%2Eb"}, TokenCase{"a b", "a%20b"}, TokenCase{"*", "%2A"},
                      TokenCase{">", "%3E"}, TokenCase{"%", "%25"}, TokenCase{"%2E", "%252E"},
                      TokenCase{"sensors.*.>", "sensors%2E%2A%2E%3E"}, TokenCase{"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
                      TokenCase{std::string("\0", 1), "%00"}, TokenCase{"\x7F\xFF", "%7F%FF"},
                      TokenCase{"tab\tcr\rlf\n", "tab%09cr%0Dlf%0A"}, TokenCase{"korvane.sync", "korvane%2Esync"}));

// The bytes that stand for themselves in a token, spelled out as ranges so that the locale has no
// say.
bool kept(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '_' || byte == '-';
}

TEST(SubjectToken, EveryByteValueHasOneTokenThatMapsBack) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // An int, because an unsigned char would wrap from 255 to 0 and the loop would never end.
  for (int value = 0; value < 256; ++value) {
    const auto byte = static_cast<unsigned char>(value);
    const std::string name(1, static_cast<char>(byte));
    // The high four bits pick the first digit and the low four the second: a dot is 46, or 2E, and
    // gives %2E.
    const std::string expected = kept(byte) ? name : std::string{'%', hex[byte >> 4], hex[byte & 0x0F]};
    EXPECT_EQ(subject_token(name), expected) << "byte " << value;
    EXPECT_EQ(name_of_token(expected), name) << "byte " << value;
  }
}

TEST(SubjectToken, EveryTokenIsOneNatsToken) {
  // What NATS treats specially in a subject: separators, wildcards, white
  // space and control bytes. No token may hold any of them.
  std::string all_bytes;
  for (int value = 0; value < 256; ++value) all_bytes += static_cast<char>(value);
  // The first name holds all 256 bytes at once, which tests escapes next to each other and next to
  // kept bytes.
  for (const std::string& name : {all_bytes, std::string("a.b c*d>e"), std::string()}) {
    const std::string token = subject_token(name);
    ASSERT_FALSE(token.empty());
    for (const char c : token) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(kept(byte) || byte == '%') << "byte " << int{byte} << " in " << token;
    }
    EXPECT_EQ(name_of_token(token), name);
  }
}

TEST(SubjectToken, RefusesWhatItNeverWrites) {
  // Each would make a second token for a name, or is no token at all.
  for (const std::string token : {"", "%2e", "%41", "%2", "a%", "%G0", "%%", "a.b", "a b", "*", ">", "a%2E%"}) {
    EXPECT_EQ(name_of_token(token), std::nullopt) << token;
  }
}

TEST(SubjectMapping, PrefixesSubjectsAndReadsOnlyItsOwn) {
  const SubjectMapping mapping("korvane.");
  EXPECT_EQ(mapping.subject_of("news"), "korvane.news");
  EXPECT_EQ(mapping.subject_of(""), "korvane.%");
  EXPECT_EQ(mapping.name_of("korvane.a%2Eb"), "a.b");
  EXPECT_EQ(mapping.name_of("other.news"), std::nullopt);
  // Past the prefix there must be exactly one token; the bare dot makes two, where a%2Eb above is
  // one.
  EXPECT_EQ(mapping.name_of("korvane.a.b"), std::nullopt);

  const SubjectMapping bare("");
  EXPECT_EQ(bare.subject_of("news"), "news");
  EXPECT_EQ(bare.name_of("news"), "news");
}

TEST(SubjectMapping, PrefixMustStartSubjects) {
  // A prefix is empty or ends in a dot, with no empty part between dots. The constructor must
  // agree with prefix_problem, so both are asked about each one.
  for (const std::string good : {"", "korvane.", "site-a.bus_1.", "x."}) {
    EXPECT_EQ(prefix_problem(good), std::nullopt) << good;
    EXPECT_NO_THROW(SubjectMapping{good});
  }
  for (const std::string bad : {"korvane", ".korvane.", "a..", "a b.", "a*.", "a>.", "caf\xC3\xA9.", "a\x01."}) {
    EXPECT_NE(prefix_problem(bad), std::nullopt) << bad;
    EXPECT_THROW(SubjectMapping{bad}, std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace korvane::bridge
