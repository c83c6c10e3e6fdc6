// The bridge's forwarding rules on sides of the test's own: which message
// goes through, which is dropped and for what reason, and what the
// counters and the log say of it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/forwarding.h"
#include "bridge_sides.h"

namespace korvane::bridge::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Joins one Forwarder to fake Korvane and NATS sides, real counters and a log kept in memory.
// Tests push messages through import and export_, then check what the fakes received, the counters
// and written_lines(). The two table tests use only the settings, subjects and fakes from here and
// build their own forwarder for each case.
class ForwardingTest : public ::testing::Test {
 protected:
  ForwardingTest() {
    settings_.topics = {"news", "a b"};
    settings_.reconnect_buffer_bytes = 4096;
    // The kept lines are not part of the fixture, so those of an earlier test have to go first.
    written_lines().clear();
    // Starts the forwarder as connected, with the fake's own payload limit.
    forwarder_.nats_connected(nats_.max_payload_bytes);
  }

  std::optional<std::string> import(std::size_t topic, std::size_t size) {
    return forwarder_.import_message(topic, std::vector<std::uint8_t>(size, 'i'), now_);
  }
  void export_(std::size_t topic, std::size_t size) {
    forwarder_.export_message(topic, std::vector<std::uint8_t>(size, 'e'), now_);
  }
  std::uint64_t dropped(DropReason reason) const { return counters_.dropped_for(reason); }

  Settings settings_;
  // Runs parallel to settings_.topics: index 1 is topic "a b", whose space is written %20 in the
  // subject.
  std::vector<std::string> subjects_{"korvane.news", "korvane.a%20b"};
  FakeKorvane korvane_;
  FakeNats nats_;
  Counters counters_;
  DropAccount drops_{counters_, keep_line};
  // Takes the members declared above it, so they must stay above: members are constructed in the
  // order of declaration.
  Forwarder forwarder_{settings_, subjects_, korvane_, nats_, counters_, drops_};
  // One fixed time for all calls of a test, so how drops are summed within a second does not
  // depend on the speed of the machine.
  DropAccount::Clock::time_point now_ = DropAccount::Clock::now();
};

TEST_F(ForwardingTest, ImportGoesIntoKorvaneOnItsTopic) {
  // An import returns the reason a connection was lost; nullopt means that it was not.
  EXPECT_EQ(import(1, 5), std::nullopt);
  EXPECT_EQ(counters_.imported, 1u);
  ASSERT_EQ(korvane_.published.size(), 1u);
  EXPECT_EQ(korvane_.published[0].first, 1u);
  EXPECT_EQ(korvane_.published[0].second, std::vector<std::uint8_t>(5, 'i'));
  EXPECT_THAT(written_lines(), IsEmpty());
}

// What cannot go into Korvane is dropped, counted under its reason and
// logged with the subject it came from; only a failed publication reports
// the connection lost.
TEST_F(ForwardingTest, ImportDrops) {
  // 33554432 - 16 = 33554416, the maximum named in the expected line; the case one byte over it
  // reports 33554417.
  constexpr std::size_t largest = 32 * 1024 * 1024 - 16;
  struct Case {
    const char* name;
    bool connected;
    std::optional<std::string> failure;
    std::size_t size;
    DropReason reason;
    std::string line;
    bool lost;
  };
  const Case cases[] = {
      {"no connection", false, std::nullopt, 5, DropReason::korvane_unavailable,
       "dropped a message (korvane_unavailable): from korvane.news: no connection to Korvane at 127.0.0.1:6767",
       false},
      {"over Korvane's largest payload", true, std::nullopt, largest + 1, DropReason::too_large,
       "dropped a message (too_large): 33554417 bytes from korvane.news, over Korvane's maximum of 33554416", false},
      {"the publication fails", true, "connection to 127.0.0.1:6767 lost", 5, DropReason::korvane_unavailable,
       "dropped a message (korvane_unavailable): from korvane.news: connection to 127.0.0.1:6767 lost", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cases share the reason korvane_unavailable. With a common DropAccount the second of
    // them, at the same now_, would be held back for a summary instead of being logged at once.
    Counters counters;
    DropAccount drops(counters, keep_line);
    Forwarder forwarder(settings_, subjects_, korvane_, nats_, counters, drops);
    written_lines().clear();
    // The fakes are shared by all cases, so each one sets both fields and inherits nothing from
    // the case before.
    korvane_.is_connected = c.connected;
    korvane_.publish_failure = c.failure;

    const auto lost = forwarder.import_message(0, std::vector<std::uint8_t>(c.size, 'i'), now_);

    EXPECT_EQ(lost.has_value(), c.lost);
    if (c.lost) {
      // The caller gets the text of the failure itself, without the prefix that the log line has.
      EXPECT_EQ(*lost, *c.failure);
    }
    EXPECT_EQ(counters.imported, 0u);
    EXPECT_EQ(counters.dropped_for(c.reason), 1u);
    EXPECT_EQ(counters.dropped_total(), 1u);
    EXPECT_THAT(written_lines(), ElementsAre(c.line));
  }
  // Exactly Korvane's largest payload goes through.
  korvane_.is_connected = true;
  // The last case left a failure set, which would make this import fail as well.
  korvane_.publish_failure.reset();
  EXPECT_EQ(import(0, largest), std::nullopt);
  // The loop counted in its own Counters, so the fixture's count holds this import alone.
  EXPECT_EQ(counters_.imported, 1u);
}

// The NATS library's answer decides; a payload over the server's largest
// is dropped before the library is asked.
TEST_F(ForwardingTest, ExportByTheLibrarysAnswer) {
  struct Case {
    natsStatus status;
    std::optional<DropReason> reason;
    std::string line;
  };
  // A full reconnect buffer and a closed connection share one reason, but only the full buffer has
  // a text of its own, with the 4096 bytes from the fixture's settings. The others quote the
  // status number.
  const Case cases[] = {
      {NATS_OK, std::nullopt, ""},
      {NATS_MAX_PAYLOAD, DropReason::too_large,
       "dropped a message (too_large): 5 bytes on a b: status " + std::to_string(NATS_MAX_PAYLOAD)},
      {NATS_INSUFFICIENT_BUFFER, DropReason::nats_unavailable,
       "dropped a message (nats_unavailable): on a b: NATS is unreachable and its reconnect buffer of 4096 bytes is "
       "full"},
      {NATS_CONNECTION_CLOSED, DropReason::nats_unavailable,
       "dropped a message (nats_unavailable): on a b: status " + std::to_string(NATS_CONNECTION_CLOSED)},
      {NATS_TIMEOUT, DropReason::nats_error,
       "dropped a message (nats_error): on a b: status " + std::to_string(NATS_TIMEOUT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(natsStatus_GetText(c.status));
    Counters counters;
    DropAccount drops(counters, keep_line);
    Forwarder forwarder(settings_, subjects_, korvane_, nats_, counters, drops);
    // The 5 bytes sent are far below this limit, so the forwarder's own size check stays out of it
    // and even the too_large case comes from the fake's answer.
    forwarder.nats_connected(1024);
    written_lines().clear();
    nats_.publish_status = c.status;

    forwarder.export_message(1, std::vector<std::uint8_t>(5, 'e'), now_);

    // A message is counted either as exported or as dropped, not as both.
    EXPECT_EQ(counters.exported, c.reason ? 0u : 1u);
    EXPECT_EQ(counters.dropped_total(), c.reason ? 1u : 0u);
    if (c.reason) {
      EXPECT_EQ(counters.dropped_for(*c.reason), 1u);
      EXPECT_THAT(written_lines(), ElementsAre(c.line));
    } else {
      EXPECT_THAT(written_lines(), IsEmpty());
    }
  }
}

TEST_F(ForwardingTest, ExportOverTheNatsServersLargestIsNotOffered) {
  // Replaces the limit set by the fixture. The limit is inclusive: 100 bytes pass, 101 do not.
  forwarder_.nats_connected(100);
  export_(0, 100);
  export_(0, 101);
  // The fake saw one message, so the larger one was stopped before the publish call.
  EXPECT_EQ(nats_.published.size(), 1u);
  EXPECT_EQ(counters_.exported, 1u);
  EXPECT_EQ(dropped(DropReason::too_large), 1u);
  EXPECT_THAT(written_lines(),
              ElementsAre("dropped a message (too_large): 101 bytes on news, over the NATS server's maximum of 100"));
}

// Taken by the library while NATS is unreachable, a publication counts as
// exported; a stop before NATS is back gives it up and says so.
TEST_F(ForwardingTest, HeldForNatsIsGivenUpOnlyWhenNatsIsStillAway) {
  // Only the forwarder is told of the loss; the fake goes on accepting, as the library does while
  // it buffers.
  forwarder_.nats_disconnected();
  export_(0, 5);
  export_(1, 5);
  EXPECT_EQ(counters_.exported, 2u);

  // Giving up moves the held messages from one counter to the other: exported goes from 2 to 0 and
  // nats_unavailable from 0 to 2, with one log line for both.
  EXPECT_TRUE(forwarder_.give_up_held_for_nats(now_));
  EXPECT_EQ(counters_.exported, 0u);
  EXPECT_EQ(dropped(DropReason::nats_unavailable), 2u);
  EXPECT_THAT(written_lines(), ElementsAre("dropped 2 messages (nats_unavailable): held for NATS, unreachable when "
                                           "the bridge stopped"));
  EXPECT_FALSE(forwarder_.give_up_held_for_nats(now_)) << "given up once";

  // Back in time: the library sends what it held first.
  forwarder_.nats_disconnected();
  export_(0, 5);
  // Reconnecting ends the hold, so the stop that follows has nothing to take back and exported
  // stays at 1.
  forwarder_.nats_connected(nats_.max_payload_bytes);
  EXPECT_FALSE(forwarder_.give_up_held_for_nats(now_));
  EXPECT_EQ(counters_.exported, 1u);
}

}  // namespace
}  // namespace korvane::bridge::test
