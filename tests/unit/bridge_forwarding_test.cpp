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
  // A round trip that confirms everything published so far.
  void confirm_all() {
    nats_.confirmed_count = nats_.published_count;
    forwarder_.note_confirmed();
  }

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
  EXPECT_EQ(import(1, 5), std::nullopt);
  forwarder_.note_acknowledged();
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
    Counters counters;
    DropAccount drops(counters, keep_line);
    Forwarder forwarder(settings_, subjects_, korvane_, nats_, counters, drops);
    written_lines().clear();
    korvane_.is_connected = c.connected;
    korvane_.publish_failure = c.failure;

    const auto lost = forwarder.import_message(0, std::vector<std::uint8_t>(c.size, 'i'), now_);

    EXPECT_EQ(lost.has_value(), c.lost);
    if (c.lost) {
      EXPECT_EQ(*lost, *c.failure);
    }
    EXPECT_EQ(counters.imported, 0u);
    EXPECT_EQ(counters.dropped_for(c.reason), 1u);
    EXPECT_EQ(counters.dropped_total(), 1u);
    EXPECT_THAT(written_lines(), ElementsAre(c.line));
  }
  // Exactly Korvane's largest payload goes through.
  korvane_.is_connected = true;
  korvane_.publish_failure.reset();
  EXPECT_EQ(import(0, largest), std::nullopt);
  forwarder_.note_acknowledged();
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
    forwarder.nats_connected(1024);
    written_lines().clear();
    nats_.publish_status = c.status;

    forwarder.export_message(1, std::vector<std::uint8_t>(5, 'e'), now_);
    nats_.confirmed_count = nats_.published_count;
    forwarder.note_confirmed();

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
  forwarder_.nats_connected(100);
  export_(0, 100);
  export_(0, 101);
  confirm_all();
  EXPECT_EQ(nats_.sent.size(), 1u);
  EXPECT_EQ(counters_.exported, 1u);
  EXPECT_EQ(dropped(DropReason::too_large), 1u);
  EXPECT_THAT(written_lines(),
              ElementsAre("dropped a message (too_large): 101 bytes on news, over the NATS server's maximum of 100"));
}

// Taken by the library while NATS is unreachable, a publication waits in
// its reconnect buffer; a stop before NATS is back gives it up and says so.
TEST_F(ForwardingTest, HeldForNatsIsGivenUpOnlyWhenNatsIsStillAway) {
  forwarder_.nats_disconnected(nats_.published_count);
  export_(0, 5);
  export_(1, 5);
  EXPECT_EQ(counters_.exported, 0u);

  EXPECT_TRUE(forwarder_.give_up_held_for_nats(now_));
  EXPECT_EQ(counters_.exported, 0u);
  EXPECT_EQ(dropped(DropReason::nats_unavailable), 2u);
  EXPECT_THAT(written_lines(), ElementsAre("dropped 2 messages (nats_unavailable): held for NATS, unreachable when "
                                           "the bridge stopped"));
  EXPECT_FALSE(forwarder_.give_up_held_for_nats(now_)) << "given up once";

  // Back in time: the library sends what it held first, and the next
  // round trip confirms it.
  forwarder_.nats_disconnected(nats_.published_count);
  export_(0, 5);
  forwarder_.nats_connected(nats_.max_payload_bytes);
  EXPECT_FALSE(forwarder_.give_up_held_for_nats(now_));
  confirm_all();
  EXPECT_EQ(counters_.exported, 1u);
}

// Exported means confirmed by a round trip; what a lost connection took
// unconfirmed is counted as such, once, and a later confirmation does not
// count it again.
TEST_F(ForwardingTest, ExportsCountOnceConfirmedAndTheRestAsUnconfirmed) {
  for (int i = 0; i < 5; ++i) export_(0, 5);
  EXPECT_EQ(counters_.exported, 0u);
  nats_.confirmed_count = 3;
  forwarder_.note_confirmed();
  EXPECT_EQ(counters_.exported, 3u);

  forwarder_.nats_disconnected(5);
  EXPECT_EQ(counters_.unconfirmed, 2u);
  // Sent from the reconnect buffer after the failover, then confirmed.
  export_(0, 5);
  forwarder_.nats_connected(nats_.max_payload_bytes);
  confirm_all();
  EXPECT_EQ(counters_.exported, 4u);
  EXPECT_EQ(counters_.unconfirmed, 2u);

  // A stop whose flush fails leaves the rest unconfirmed.
  export_(0, 5);
  forwarder_.unconfirmed_at_stop();
  EXPECT_EQ(counters_.unconfirmed, 3u);
  EXPECT_EQ(counters_.exported + counters_.unconfirmed, nats_.published_count);
  // Each topic numbers what NATS took, from 1.
  EXPECT_EQ(nats_.sequences, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

// The NATS side's background confirmations come in order with its
// disconnections: one made on the connection after a failover proves only
// what that connection carried, and what the lost one took stays
// unconfirmed however soon after it the confirmation comes.
TEST_F(ForwardingTest, AConfirmationAfterAFailoverLeavesWhatTheLostConnectionTookUnconfirmed) {
  for (int i = 0; i < 4; ++i) export_(0, 5);
  forwarder_.confirmed(2);
  EXPECT_EQ(counters_.exported, 2u);
  forwarder_.nats_disconnected(4);
  EXPECT_EQ(counters_.unconfirmed, 2u);
  for (int i = 0; i < 3; ++i) export_(0, 5);
  forwarder_.nats_connected(nats_.max_payload_bytes);
  forwarder_.confirmed(7);
  EXPECT_EQ(counters_.exported, 5u);
  EXPECT_EQ(counters_.unconfirmed, 2u);
  // A confirmation of the old connection that arrives late counts nothing.
  forwarder_.confirmed(3);
  EXPECT_EQ(counters_.exported + counters_.unconfirmed, nats_.published_count);
}

// By their headers: a bridge's own exports and what is older than the
// last import from an origin on a topic are not handed on; what is missing
// between sequence numbers is counted; plain messages pass.
TEST_F(ForwardingTest, ImportsByTheirProvenance) {
  Forwarder forwarder(settings_, subjects_, korvane_, nats_, counters_, drops_, "00000000000000aa");
  const auto import_from = [&](const std::string& origin, std::uint64_t sequence, std::size_t topic = 0,
                               bool other_headers = false) {
    forwarder.import_message(topic, std::vector<std::uint8_t>{'x'}, now_, Provenance{origin, sequence}, other_headers);
  };
  import_from("00000000000000aa", 1);  // its own, come back
  import_from("00000000000000bb", 1);
  import_from("00000000000000bb", 2);
  import_from("00000000000000bb", 2);  // again
  import_from("00000000000000bb", 5);  // 3 and 4 missing
  import_from("00000000000000bb", 4);  // late
  import_from("00000000000000bb", 1, 1);  // another topic numbers on its own
  import_from("00000000000000cc", 9);  // a first from an origin is no gap
  import_from("", 0, 0, true);          // a plain NATS message with headers of its own
  forwarder.note_acknowledged();
  EXPECT_EQ(counters_.own, 1u);
  EXPECT_EQ(counters_.stale, 2u);
  EXPECT_EQ(counters_.gap, 2u);
  EXPECT_EQ(counters_.imported, 6u);
  EXPECT_EQ(counters_.headers_dropped, 1u);
  EXPECT_EQ(korvane_.published.size(), 6u);
}

// Imported means acknowledged by the server; the import budget refuses
// what does not fit (backlog_full); what a lost connection had not had
// acknowledged counts as korvane_unavailable, never as imported.
TEST_F(ForwardingTest, ImportsCountOnceAcknowledgedAndWhatALossTakesIsCounted) {
  korvane_.unacknowledged_bytes = 3 * 21;  // none of the three below acknowledged yet
  for (int i = 0; i < 3; ++i) import(0, 5);
  forwarder_.note_acknowledged();
  EXPECT_EQ(counters_.imported, 0u);
  korvane_.unacknowledged_bytes = 21;  // all but the last
  forwarder_.note_acknowledged();
  EXPECT_EQ(counters_.imported, 2u);

  korvane_.room = false;
  import(0, 5);
  EXPECT_EQ(dropped(DropReason::backlog_full), 1u);
  EXPECT_THAT(written_lines().back(), ::testing::HasSubstr("(backlog_full): from korvane.news: the Korvane server at "
                                                           "127.0.0.1:6767 has not acknowledged 21 bytes sent before"));

  EXPECT_TRUE(forwarder_.korvane_lost(now_));
  EXPECT_EQ(dropped(DropReason::korvane_unavailable), 1u);
  EXPECT_EQ(counters_.imported, 2u);
  EXPECT_FALSE(forwarder_.korvane_lost(now_)) << "counted once";
}

TEST(ProvenanceFilter, RemembersABoundedNumberOfOrigins) {
  ProvenanceFilter filter("00000000000000aa", 1);
  std::uint64_t gap = 0;
  for (std::size_t i = 0; i <= ProvenanceFilter::max_origins; ++i) {
    filter.check(0, Provenance{"origin " + std::to_string(i), 5}, gap);
  }
  // The first was forgotten to make room: its next message is a first.
  EXPECT_EQ(filter.check(0, Provenance{"origin 0", 1}, gap), ProvenanceFilter::Verdict::forward);
  EXPECT_EQ(gap, 0u);
  // The most recent ones are kept.
  EXPECT_EQ(filter.check(0, Provenance{"origin " + std::to_string(ProvenanceFilter::max_origins), 5}, gap),
            ProvenanceFilter::Verdict::stale);
}

TEST(ProvenanceFilter, SequenceNumbersAreDecimalFromOne) {
  EXPECT_EQ(parse_sequence("1"), 1u);
  EXPECT_EQ(parse_sequence("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "0", "-1", "+1", "1x", " 1", "18446744073709551616", "123456789012345678901"}) {
    EXPECT_EQ(parse_sequence(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace korvane::bridge::test
