// Liveness and limits: a server that vanishes or stops answering is noticed
// within the connection's bound, a full server is told apart from none in
// words, a connection used by two threads at once refuses instead of
// breaking, and limits are checked before anything is sent.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client_api_fixture.h"
#include "protocol/wire.h"

namespace korvane::test::api {
namespace {

using korvane::ErrorKind;

TEST(ClientLiveness, ALostServerIsNoticedWithinTheBound) {
  struct Case {
    std::string name;
    int signal;
  };
  // Killed: the server is gone. Stopped: it is there and answers nothing.
  const std::vector<Case> cases = {{"killed", SIGKILL}, {"stopped", SIGSTOP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServer server;
    auto connection = server.connect();
    connection.sync();
    const auto start = std::chrono::steady_clock::now();
    if (c.signal == SIGSTOP) {
      ASSERT_TRUE(server.process().freeze());
    } else {
      server.process().signal(c.signal);
    }
    // Serviced as an idle event loop would, sending nothing of its own;
    // process() throws once it finds the loss.
    const auto failure = failure_of([&] {
      serve_until(connection, [&] { return !connection.connected(); }, 2 * korvane::default_liveness);
    });
    const auto noticed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(failure) << "not noticed";
    EXPECT_EQ(failure->kind, ErrorKind::lost) << failure->message;
    EXPECT_FALSE(connection.connected());
    // A little room for a loaded machine past the bound.
    EXPECT_LT(noticed, korvane::default_liveness + 1s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count() << " ms";

    // Every call fails at once, with kind lost.
    const std::vector<std::function<void()>> calls = {
        [&] { connection.publish("news", "x"); }, [&] { connection.sync(); },
        [&] { connection.subscribe(1); },         [&] { connection.receive(reply_deadline); },
        [&] { connection.flush(); },
    };
    for (const auto& call : calls) {
      const auto before = std::chrono::steady_clock::now();
      const auto failure = failure_of(call);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->kind, ErrorKind::lost) << failure->message;
      EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
    }
    if (c.signal == SIGSTOP) server.process().thaw();
  }
}

TEST(ClientLiveness, ANinthClientIsToldTheServerMayBeFull) {
  LiveServer server;
  std::vector<Connection> clients;
  for (std::size_t i = 0; i < korvane::max_clients; ++i) clients.push_back(server.connect());
  const auto failure = failure_of([&] { Connection::connect("127.0.0.1", server.process().port(), 300ms); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, ErrorKind::unreachable);
  EXPECT_EQ(failure->message, "cannot connect to " + server.address() +
                                  " within 300 ms: no answer (no server there, or it is already serving its 8 "
                                  "clients)");
}

TEST(ClientLiveness, TwoThreadsInsideCallsOnOneConnectionGetTheMisuseError) {
  LiveServer server;
  auto connection = server.connect();
  const TopicKey key = connection.topic_key("news");
  std::atomic<bool> misused{false};
  std::atomic<bool> stop{false};
  std::atomic<int> other_failures{0};
  const auto hammer = [&](const std::function<void()>& call) {
    const auto until = std::chrono::steady_clock::now() + reply_deadline;
    while (!stop && std::chrono::steady_clock::now() < until) {
      const auto failure = failure_of(call);
      if (!failure) continue;
      if (failure->kind == ErrorKind::misuse) {
        misused = true;
        stop = true;
        EXPECT_EQ(failure->message, "a call on the connection to " + server.address() +
                                        " while another thread is inside one: use a connection from one thread "
                                        "at a time");
      } else {
        ++other_failures;
      }
    }
  };
  std::thread waiting([&] { hammer([&] { connection.receive(10ms); }); });
  hammer([&] { connection.publish(key, "x"); });
  waiting.join();
  EXPECT_TRUE(misused);
  EXPECT_EQ(other_failures, 0);
  // The connection is unharmed.
  EXPECT_NO_THROW(connection.sync());
}

TEST(ClientLimits, ATopicNameOverTheLimitIsRefusedBeforeItIsSent) {
  LiveServer server;
  auto connection = server.connect();
  const std::string too_long(korvane::max_topic_name_size + 1, 'n');
  const std::vector<std::function<void()>> calls = {
      [&] { connection.topic_key(too_long); },
      [&] { connection.subscribe(too_long); },
      [&] { connection.publish(too_long, "x"); },
      [&] { connection.sync(too_long, reply_deadline); },
  };
  for (const auto& call : calls) {
    const auto before = std::chrono::steady_clock::now();
    const auto failure = failure_of(call);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, ErrorKind::too_large);
    EXPECT_EQ(failure->message, "cannot ask " + server.address() +
                                    " for a topic name of 65536 bytes: a name holds at most 65535 bytes");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
  }
  EXPECT_EQ(connection.unacknowledged(), 0u) << "something was sent";
  const std::string longest(korvane::max_topic_name_size, 'n');
  EXPECT_NO_THROW(connection.topic_key(longest));
}

}  // namespace
}  // namespace korvane::test::api
