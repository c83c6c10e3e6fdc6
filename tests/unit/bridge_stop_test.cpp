// The bridge's centre on sides of the test's own, stopped by a signal: the
// stop sequence hands on what it holds and says, in its status and its
// last line, what it could not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/loop_guard.h"
#include "bridge_sides.h"

namespace korvane::bridge::test {
namespace {

using ::testing::HasSubstr;

int signal_write_end = -1;

// SIGTERM, as the signalfd that the bridge waits on would report it.
void send_sigterm() {
  signalfd_siginfo info{};
  info.ssi_signo = SIGTERM;
  ASSERT_EQ(::write(signal_write_end, &info, sizeof info), static_cast<ssize_t>(sizeof info));
}

KorvaneReceived publication(std::size_t topic) { return KorvaneReceived{false, topic, {'h', 'i'}}; }

TEST(StopSequence, SaysWhatItCouldNotHandOn) {
  struct Case {
    const char* name;
    bool nats_lost_first;  // NATS goes away before the signal
    std::size_t from_korvane;  // publications to export before the signal
    std::map<std::size_t, std::uint64_t> held_by_library;
    natsStatus flush;
    int status;
    std::string final_status;
    std::string line;  // "" for none
  };
  const Case cases[] = {
      {"everything handed on", false, 2, {}, NATS_OK, 0,
       "final status: exported=2 imported=0 dropped=0 too_large=0 nats_unavailable=0 nats_error=0 "
       "korvane_unavailable=0 backlog_full=0 slow_consumer=0 stopped=0 nats_disconnects=0 korvane_disconnects=0 "
       "unconfirmed=0 own=0 stale=0 gap=0 headers_dropped=0 awaiting_ack=0",
       ""},
      {"NATS still away: its reconnect buffer is given up", true, 2, {}, NATS_OK, 1,
       "final status: exported=0 imported=0 dropped=2 too_large=0 nats_unavailable=2 nats_error=0 "
       "korvane_unavailable=0 backlog_full=0 slow_consumer=0 stopped=0 nats_disconnects=1 korvane_disconnects=0 "
       "unconfirmed=0 own=0 stale=0 gap=0 headers_dropped=0 awaiting_ack=0",
       "dropped 2 messages (nats_unavailable): held for NATS, unreachable when the bridge stopped"},
      {"the NATS library still held messages", false, 0, {{0, 3}}, NATS_OK, 1,
       "final status: exported=0 imported=0 dropped=3 too_large=0 nats_unavailable=0 nats_error=0 "
       "korvane_unavailable=0 backlog_full=0 slow_consumer=0 stopped=3 nats_disconnects=0 korvane_disconnects=0 "
       "unconfirmed=0 own=0 stale=0 gap=0 headers_dropped=0 awaiting_ack=0",
       "dropped 3 messages (stopped): from korvane.news: still in the NATS library when the bridge stopped"},
      {"NATS does not confirm the exports", false, 1, {}, NATS_TIMEOUT, 1,
       "final status: exported=0 imported=0 dropped=0 too_large=0 nats_unavailable=0 nats_error=0 "
       "korvane_unavailable=0 backlog_full=0 slow_consumer=0 stopped=0 nats_disconnects=0 korvane_disconnects=0 "
       "unconfirmed=1 own=0 stale=0 gap=0 headers_dropped=0 awaiting_ack=0",
       "cannot confirm within 2 s that NATS has every exported message: status " + std::to_string(NATS_TIMEOUT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    signal_write_end = pipe_ends[1];

    Settings settings;
    settings.topics = {"news"};
    settings.announce_wait_seconds = 0.01;
    LoopGuard guard("0123456789abcdef", "pid 1 on test");
    FakeKorvane korvane;
    FakeNats nats;
    for (std::size_t i = 0; i < c.from_korvane; ++i) korvane.inbox.push_back(publication(0));
    if (c.nats_lost_first) {
      std::vector<NatsEvent> lost(1);
      lost[0].kind = NatsEvent::Kind::disconnected;
      nats.batches.push_back(std::move(lost));
    }
    nats.held_at_stop = c.held_by_library;
    nats.flush_status = c.flush;
    // The signal comes while the first batch from NATS is taken, so that
    // the loop handles both sides once before it stops.
    nats.on_first_take = send_sigterm;

    Bridge bridge(settings, {"korvane.news"}, pipe_ends[0], guard, korvane, nats);
    ::testing::internal::CaptureStderr();
    const int status = bridge.run();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);

    EXPECT_EQ(status, c.status) << err;
    EXPECT_THAT(err, HasSubstr("korvane-bridge: stopping on SIGTERM\n"));
    EXPECT_THAT(err, ::testing::EndsWith("korvane-bridge: " + c.final_status + "\n"));
    if (!c.line.empty()) {
      EXPECT_THAT(err, HasSubstr("korvane-bridge: " + c.line + "\n"));
    }
    EXPECT_TRUE(korvane.stopped_taking);
    EXPECT_TRUE(korvane.disconnected);
    EXPECT_TRUE(nats.closed);
  }
}

// Turned away by a bridge that serves the server already: nothing is
// taken from either side, and the exit status says why.
TEST(StartSequence, ABridgeTurnedAwayForwardsNothing) {
  Settings settings;
  settings.topics = {"news"};
  settings.announce_wait_seconds = 10;
  LoopGuard guard("0123456789abcdef", "pid 1 on test");
  LoopGuard incumbent("00000000000000aa", "pid 2 on test");
  incumbent.announce("0000000000000001");
  incumbent.decided();
  FakeKorvane korvane;
  FakeNats nats;
  korvane.on_connect = [&] {
    const auto verdict = incumbent.on_announcement(korvane.hellos.back());
    korvane.inbox.push_back(KorvaneReceived{true, 0, std::vector<std::uint8_t>(verdict.reply.begin(), verdict.reply.end())});
  };
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  Bridge bridge(settings, {"korvane.news"}, pipe_ends[0], guard, korvane, nats);
  ::testing::internal::CaptureStderr();
  const int status = bridge.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_EQ(status, exit_refused) << err;
  EXPECT_THAT(err, HasSubstr("another korvane-bridge (instance 00000000000000aa, pid 2 on test) already bridges"));
  EXPECT_FALSE(korvane.is_taking);
  EXPECT_FALSE(nats.subscribed);
  EXPECT_THAT(err, ::testing::Not(HasSubstr("ready:")));
}

}  // namespace
}  // namespace korvane::bridge::test
