// The rules that keep two bridges off one Korvane server, played out
// between guards as the server would carry their announcements.

#include <gtest/gtest.h>

#include <string>

#include "bridge/loop_guard.h"

namespace korvane::bridge {
namespace {

using Action = LoopGuard::Verdict::Action;

// The exchange runs hello, answer, here, and its order matters: the running guard learns of the
// other from the hello, and the newcomer gives way only on the here that comes back.
TEST(LoopGuard, ANewcomerStopsAndTheIncumbentGoesOn) {
  LoopGuard incumbent("00000000000000aa", "pid 1 on a");
  LoopGuard newcomer("00000000000000bb", "pid 2 on b");

  const auto heard = incumbent.on_announcement(newcomer.hello());
  EXPECT_EQ(heard.action, Action::answer);
  EXPECT_EQ(heard.other, "instance 00000000000000bb, pid 2 on b");

  const auto told = newcomer.on_announcement(incumbent.here());
  EXPECT_EQ(told.action, Action::stop);
  EXPECT_EQ(told.other, "instance 00000000000000aa, pid 1 on a");
}

TEST(LoopGuard, OfTwoThatAnnounceAtOnceExactlyOneStops) {
  // Whichever id is larger, the larger one stops.
  for (const bool first_smaller : {true, false}) {
    LoopGuard a(first_smaller ? "0000000000000001" : "00000000000000ff", "a");
    LoopGuard b(first_smaller ? "00000000000000ff" : "0000000000000001", "b");
    // Both hellos cross: each hears the other's and answers.
    EXPECT_EQ(a.on_announcement(b.hello()).action, Action::answer);
    EXPECT_EQ(b.on_announcement(a.hello()).action, Action::answer);
    // The ids decide here, since both guards have already heard a hello. With a at 1 and b at ff,
    // a goes on and b stops; with the ids swapped a stops, so b_stops equals first_smaller in both
    // rounds.
    const bool a_stops = a.on_announcement(b.here()).action == Action::stop;
    const bool b_stops = b.on_announcement(a.here()).action == Action::stop;
    EXPECT_NE(a_stops, b_stops);
    EXPECT_EQ(b_stops, first_smaller);
  }
}

TEST(LoopGuard, IgnoresAnythingElseOnTheTopic) {
  LoopGuard guard("0123456789abcdef", "me");
  // Most of these miss the form by one part, such as a short id, an unknown word or a capital K.
  // Its own hello must count for nothing too, or a bridge that got it back would act against
  // itself.
  for (const std::string& payload :
       {std::string(), std::string("hello"), std::string("korvane-bridge hello"),
        std::string("korvane-bridge hello 0123456789abcdef me"),  // itself
        std::string("korvane-bridge hello 0123456789ABCDEF x"),   // not its form of an id
        std::string("korvane-bridge hello 0123 x"), std::string("korvane-bridge bye 1111111111111111 x"),
        std::string("Korvane-bridge here 1111111111111111 x")}) {
    EXPECT_EQ(guard.on_announcement(payload).action, Action::ignore) << payload;
  }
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
  // The smaller id does not save this guard: it has exchanged no hello with 2, so a bare here
  // stops it. The newline and the byte 01 each become one question mark.
  const auto verdict = guard.on_announcement("korvane-bridge here 0000000000000002 pid 3\non\x01host");
  EXPECT_EQ(verdict.action, Action::stop);
  EXPECT_EQ(verdict.other, "instance 0000000000000002, pid 3?on?host");
}

}  // namespace
}  // namespace korvane::bridge
