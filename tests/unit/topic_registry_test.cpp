// The topic registry on its own: keys in order of first request, and the
// bound on the bytes of names it keeps.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/topic_registry.h"

namespace korvane::test {
namespace {

TEST(TopicRegistryTest, NewNamesGetTheNextKeyAndKnownNamesTheirOwn) {
  TopicRegistry registry(1024);
  EXPECT_EQ(registry.key_of("alpha"), 1u);
  EXPECT_EQ(registry.key_of("beta"), 2u);
  EXPECT_EQ(registry.key_of("alpha"), 1u);
  EXPECT_EQ(registry.key_of(std::string("al\0pha", 6)), 3u);
  EXPECT_EQ(registry.key_of(""), 4u);
  EXPECT_EQ(registry.name_bytes(), 5u + 4u + 6u);
}

TEST(TopicRegistryTest, ANewNamePastTheBoundIsRefusedAndUsesNoKey) {
  TopicRegistry registry(10);
  EXPECT_EQ(registry.key_of("abcdef"), 1u);
  EXPECT_EQ(registry.key_of("ghijk"), std::nullopt) << "6 + 5 bytes is past 10";
  EXPECT_EQ(registry.name_bytes(), 6u);
  EXPECT_EQ(registry.key_of("ghij"), 2u) << "exactly at the bound fits, with the next key";
  EXPECT_EQ(registry.key_of("x"), std::nullopt);
  // Known names keep their keys when the registry is full; so does the
  // empty name, which takes no bytes.
  EXPECT_EQ(registry.key_of("abcdef"), 1u);
  EXPECT_EQ(registry.key_of(""), 3u);
  EXPECT_EQ(registry.name_bytes(), 10u);
}

}  // namespace
}  // namespace korvane::test
