// The rules that keep two bridges off one Korvane server, played out
// between guards as the server would carry their announcements, and what
// any other client can publish on the topic to fool them.

#include <gtest/gtest.h>

#include <string>

#include "bridge/loop_guard.h"

namespace korvane::bridge {
namespace {

using Action = LoopGuard::Verdict::Action;

const std::string nonce_a = "000000000000a0a0";
const std::string nonce_b = "000000000000b0b0";

TEST(LoopGuard, ANewcomerStopsAndTheIncumbentGoesOn) {
  LoopGuard incumbent("00000000000000aa", "pid 1 on a");
  LoopGuard newcomer("00000000000000bb", "pid 2 on b");
  incumbent.announce(nonce_a);
  incumbent.decided();

  const auto heard = incumbent.on_announcement(newcomer.announce(nonce_b));
  EXPECT_EQ(heard.action, Action::answer);
  EXPECT_EQ(heard.other, "instance 00000000000000bb, pid 2 on b");
  EXPECT_EQ(heard.reply, "korvane-bridge here 00000000000000aa " + nonce_b + " running pid 1 on a");

  const auto told = newcomer.on_announcement(heard.reply);
  EXPECT_EQ(told.action, Action::stop);
  EXPECT_EQ(told.other, "instance 00000000000000aa, pid 1 on a");
}

TEST(LoopGuard, OfTwoThatAnnounceAtOnceExactlyOneStops) {
  // Whichever id is larger, the larger one stops.
  for (const bool first_smaller : {true, false}) {
    LoopGuard a(first_smaller ? "0000000000000001" : "00000000000000ff", "a");
    LoopGuard b(first_smaller ? "00000000000000ff" : "0000000000000001", "b");
    const std::string hello_a = a.announce(nonce_a);
    const std::string hello_b = b.announce(nonce_b);
    // Both hellos cross: each hears the other's and answers.
    const auto a_answers = a.on_announcement(hello_b);
    const auto b_answers = b.on_announcement(hello_a);
    ASSERT_EQ(a_answers.action, Action::answer);
    ASSERT_EQ(b_answers.action, Action::answer);
    const bool a_stops = a.on_announcement(b_answers.reply).action == Action::stop;
    const bool b_stops = b.on_announcement(a_answers.reply).action == Action::stop;
    EXPECT_NE(a_stops, b_stops);
    EXPECT_EQ(b_stops, first_smaller);
  }
}

TEST(LoopGuard, OfTwoDecidingAtOnceTheOneThatHeardNoHelloStops) {
  // A announced before B listened: only A hears a hello, and its reply
  // says it is starting too; B, which never heard A's hello, yields.
  LoopGuard a("00000000000000ff", "a");
  LoopGuard b("0000000000000001", "b");
  a.announce(nonce_a);
  const auto a_answers = a.on_announcement(b.announce(nonce_b));
  ASSERT_EQ(a_answers.action, Action::answer);
  EXPECT_EQ(b.on_announcement(a_answers.reply).action, Action::stop);
}

TEST(LoopGuard, HonoursOnlyRepliesToItsOwnAnnouncementWhileDeciding) {
  LoopGuard guard("0123456789abcdef", "me");
  const std::string other = "1111111111111111";
  guard.announce(nonce_a);
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"the old form, no nonce", "korvane-bridge here 0000000000000000 x"},
      {"another nonce", "korvane-bridge here " + other + " " + nonce_b + " running x"},
      {"no state", "korvane-bridge here " + other + " " + nonce_a},
      {"an unknown state", "korvane-bridge here " + other + " " + nonce_a + " bored x"},
      {"an unknown kind", "korvane-bridge bye " + other + " " + nonce_a + " running x"},
      {"not an announcement", "hello"},
      {"empty", ""},
      {"its own id", "korvane-bridge here 0123456789abcdef " + nonce_a + " running me"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard.on_announcement(c.payload).action, Action::ignore) << c.name;
  }
  EXPECT_TRUE(guard.on_announcement(cases[0].payload).unsolicited);

  // Once decided, not even a reply that echoes its nonce stops it.
  const std::string echo = "korvane-bridge here " + other + " " + nonce_a + " running x";
  guard.decided();
  const auto late = guard.on_announcement(echo);
  EXPECT_EQ(late.action, Action::ignore);
  EXPECT_TRUE(late.unsolicited);
  // A new decision has a new nonce: the old echo is stale.
  guard.announce(nonce_b);
  EXPECT_EQ(guard.on_announcement(echo).action, Action::ignore);
  EXPECT_EQ(guard.on_announcement("korvane-bridge here " + other + " " + nonce_b + " running x").action,
            Action::stop);
}

TEST(LoopGuard, AFloodOfHellosIsAnsweredWithoutBeingKept) {
  LoopGuard guard("0123456789abcdef", "me");
  guard.announce(nonce_a);
  // While deciding, it remembers a bounded number of them.
  for (int i = 0; i < 1000; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i + 1);
    const auto verdict = guard.on_announcement("korvane-bridge hello " + std::string(id) + " " + nonce_b + " x");
    ASSERT_EQ(verdict.action, Action::answer);
    ASSERT_NE(verdict.reply.find(" starting "), std::string::npos);
  }
  guard.decided();
  const auto verdict = guard.on_announcement("korvane-bridge hello 1111111111111111 " + nonce_b + " x");
  EXPECT_NE(verdict.reply.find(" running "), std::string::npos);
}

TEST(LoopGuard, InstancesAreSixteenHexDigitsAndDiffer) {
  const std::string a = LoopGuard::random_instance();
  const std::string b = LoopGuard::random_instance();
  EXPECT_EQ(a.size(), 16u);
  // The form matters to the other side: on_announcement ignores an id with upper-case or missing
  // digits.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(LoopGuard, WhatAnotherBridgeSaysIsKeptToOnePrintableLine) {
  LoopGuard guard("0000000000000001", "me");
  guard.announce(nonce_a);
  const auto verdict =
      guard.on_announcement("korvane-bridge here 0000000000000002 " + nonce_a + " running pid 3\non\x01host");
  EXPECT_EQ(verdict.action, Action::stop);
  EXPECT_EQ(verdict.other, "instance 0000000000000002, pid 3?on?host");
}

}  // namespace
}  // namespace korvane::bridge
