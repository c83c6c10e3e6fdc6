// A bridge under faults: the NATS node it uses dies mid-stream, its Korvane
// server restarts, it is told to stop while it holds messages, it gets one
// too large for NATS; and it idles without spending CPU.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/bridge_process.h"
#include "support/log_line.h"
#include "support/memory.h"
#include "support/nats_client.h"
#include "support/nats_cluster.h"
#include "support/server_process.h"

namespace korvane::test {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

std::string numbered(std::uint64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "seq %08llu", static_cast<unsigned long long>(n));
  return text;
}

std::uint64_t number_of(const std::string& payload) { return std::stoull(payload.substr(4)); }

TEST(BridgeFaults, NatsNodeFailsMidStreamAndTheFlowResumesThroughAnother) {
  NatsCluster nats(3);
  ServerProcess server_a;
  ServerProcess server_b;
  // Bridge A may use node 0 or 1; bridge B uses node 2, which stays up.
  auto bridge_a = start_bridge(server_a.port(), nats.url(0) + "," + nats.url(1), {"--topic", "stream"});
  auto bridge_b = start_bridge(server_b.port(), nats.url(2), {"--topic", "stream"});
  ASSERT_TRUE(wait_ready(*bridge_a)) << bridge_a->err();
  ASSERT_TRUE(wait_ready(*bridge_b)) << bridge_b->err();
  const std::string used_url = connected_nats_url(*bridge_a);
  const std::size_t used = nats.node_of(used_url);
  ASSERT_LT(used, 2u) << used_url;

  Connection publisher = connect_to(server_a.port());
  Connection subscriber = connect_to(server_b.port());
  subscriber.subscribe("stream", bridge_deadline);
  subscriber.sync(bridge_deadline);
  ASSERT_TRUE(wait_until_through(publisher, subscriber, "stream"));

  // Publishes ahead of what has arrived by at most `window`; the node goes
  // down once a third of the stream is through. What was in flight there
  // may be lost, so after a quiet spell the window counts from what was
  // sent rather than from what arrived.
  constexpr std::uint64_t total = 3000;
  constexpr std::uint64_t window = 40;
  const TopicKey key = publisher.topic_key("stream", bridge_deadline);
  std::uint64_t sent = 0;
  std::uint64_t settled = 0;
  std::vector<std::uint64_t> received;
  bool killed = false;
  auto last_progress = Clock::now();
  const auto deadline = Clock::now() + std::chrono::seconds{60};
  while ((received.empty() || received.back() != total - 1) && Clock::now() < deadline) {
    while (sent < total && sent - settled < window) publisher.publish(key, numbered(sent++));
    auto delivery = subscriber.receive(std::chrono::milliseconds{20});
    publisher.process();
    if (delivery) {
      const std::string payload = text_of(delivery->payload);
      if (payload == "probe") continue;
      received.push_back(number_of(payload));
      settled = std::max(settled, received.back() + 1);
      last_progress = Clock::now();
      if (!killed && received.back() >= total / 3) {
        nats.kill(used);
        killed = true;
      }
    } else if (Clock::now() - last_progress > std::chrono::milliseconds{500}) {
      settled = sent;
      last_progress = Clock::now();
    }
  }
  ASSERT_TRUE(killed);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), total - 1) << "the flow did not resume\n" << bridge_a->err();
  for (std::size_t i = 1; i < received.size(); ++i) {
    ASSERT_LT(received[i - 1], received[i]) << "duplicated or reordered at " << i;
  }
  const std::uint64_t lost = total - received.size();
  std::printf("NATS node failover: %llu of %llu messages lost, %zu delivered in order without duplicates\n",
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(total), received.size());
  std::fflush(stdout);

  EXPECT_THAT(bridge_a->err(), HasSubstr("lost the NATS connection to " + used_url + ": "));
  EXPECT_THAT(bridge_a->err(), HasSubstr(" messages exported on it were not yet confirmed and may be lost "
                                         "(unconfirmed); reconnecting"));
  EXPECT_THAT(bridge_a->err(), HasSubstr(", failed over from " + used_url));
  ASSERT_EQ(stop_bridge(*bridge_a, SIGTERM).code, 0) << bridge_a->err();
  EXPECT_EQ(final_counters(*bridge_a).at("nats_disconnects"), 1u);
}

TEST(BridgeFaults, KorvaneServerRestartsUnderARunningBridge) {
  NatsCluster nats;
  auto server_a = std::make_unique<ServerProcess>();
  const std::uint16_t port_a = server_a->port();
  ServerProcess server_b;
  {
    // Names taken on A first: the bridged topic's key there differs from
    // the one it will get on the restarted server.
    Connection padding = connect_to(port_a);
    for (const char* name : {"pad.0", "pad.1", "pad.2"}) padding.topic_key(name, bridge_deadline);
    padding.disconnect(bridge_deadline);
  }
  auto bridge_a = start_bridge(port_a, nats.url(0), {"--topic", "news"});
  auto bridge_b = start_bridge(server_b.port(), nats.url(0), {"--topic", "news"});
  ASSERT_TRUE(wait_ready(*bridge_a)) << bridge_a->err();
  ASSERT_TRUE(wait_ready(*bridge_b)) << bridge_b->err();
  EXPECT_THAT(bridge_a->err(), HasSubstr("(news: key 5)"));

  {
    Connection a = connect_to(port_a);
    Connection b = connect_to(server_b.port());
    b.subscribe("news", bridge_deadline);
    b.sync(bridge_deadline);
    ASSERT_TRUE(wait_until_through(a, b, "news"));
  }

  // The server goes; the bridge finds out when ENet gives up on it (a
  // client not serviced meanwhile would be given up on by server B).
  server_a->signal(SIGINT);
  ASSERT_EQ(server_a->wait_exit().code, 0);
  server_a.reset();
  ASSERT_TRUE(bridge_a->wait_for_err("lost the connection to Korvane at 127.0.0.1:" + std::to_string(port_a),
                                     std::chrono::seconds{60}))
      << bridge_a->err();

  // What NATS brings meanwhile cannot be delivered: counted and logged.
  {
    Connection b = connect_to(server_b.port());
    for (int i = 0; i < 3; ++i) b.publish("news", "while A is away", bridge_deadline);
    b.disconnect(bridge_deadline);
  }
  ASSERT_TRUE(bridge_a->wait_for_err("(korvane_unavailable)", bridge_deadline)) << bridge_a->err();

  ServerProcess restarted({{"KORVANE_PORT", std::to_string(port_a)}});
  ASSERT_TRUE(restarted.wait_until_serving());
  ASSERT_TRUE(bridge_a->wait_for_err("reconnected to Korvane at 127.0.0.1:" + std::to_string(port_a), bridge_deadline))
      << bridge_a->err();
  EXPECT_THAT(bridge_a->err(), ::testing::Not(HasSubstr("reconnected to Korvane at 127.0.0.1:" +
                                                        std::to_string(port_a) + " (news: key 5)")));

  // Both ways again, on the new server's key.
  Connection a = connect_to(port_a);
  Connection b = connect_to(server_b.port());
  a.subscribe("news", bridge_deadline);
  a.sync(bridge_deadline);
  b.subscribe("news", bridge_deadline);
  b.sync(bridge_deadline);
  EXPECT_TRUE(wait_until_through(b, a, "news", "into the new server")) << bridge_a->err();
  EXPECT_TRUE(wait_until_through(a, b, "news", "out of the new server")) << bridge_a->err();

  ASSERT_EQ(stop_bridge(*bridge_a, SIGTERM).code, 0) << bridge_a->err();
  const auto counters = final_counters(*bridge_a);
  EXPECT_EQ(counters.at("korvane_disconnects"), 1u);
  // The three, and the probes that came while the new connection waited
  // for answers to its announcement.
  EXPECT_GE(counters.at("korvane_unavailable"), 3u);
}

// The NATS node bridge A uses stops answering (SIGSTOP) mid-stream: the
// pings give it up within seconds and A fails over. Whatever the hung node
// held comes out late once it resumes: to bridge B after newer messages,
// and back to A itself through its new connection. Neither reaches a
// Korvane subscriber: B's subscriber sees each message at most once, in
// order, and B counts every one missing (gap); A's subscriber, on the
// publisher's own server, sees no echo; and A counts what it could not
// have confirmed (unconfirmed).
TEST(BridgeFaults, AHungNatsNodeCausesNoEchoNoDuplicateNoReorderingAndEveryLossIsCounted) {
  NatsCluster nats(3);
  ServerProcess server_a;
  ServerProcess server_b;
  auto bridge_a = start_bridge(server_a.port(), nats.url(0) + "," + nats.url(1), {"--topic", "stream"});
  auto bridge_b = start_bridge(server_b.port(), nats.url(2), {"--topic", "stream"});
  ASSERT_TRUE(wait_ready(*bridge_a)) << bridge_a->err();
  ASSERT_TRUE(wait_ready(*bridge_b)) << bridge_b->err();
  const std::size_t used = nats.node_of(connected_nats_url(*bridge_a));
  ASSERT_LT(used, 2u);

  Connection publisher = connect_to(server_a.port());
  Connection at_a = connect_to(server_a.port());
  Connection at_b = connect_to(server_b.port());
  for (Connection* subscriber : {&at_a, &at_b}) {
    subscriber->subscribe("stream", bridge_deadline);
    subscriber->sync(bridge_deadline);
  }
  ASSERT_TRUE(wait_until_through(publisher, at_b, "stream"));
  const TopicKey key = publisher.topic_key("stream", bridge_deadline);

  std::uint64_t sent = 0;
  std::vector<std::uint64_t> received_b;
  std::uint64_t next_at_a = 0;
  // About 200 messages a second: two every 10 ms, until the stream ends.
  bool publishing = true;
  const auto step = [&] {
    for (int i = 0; publishing && i < 2; ++i) publisher.publish(key, numbered(sent++));
    publisher.process();
    const auto slice_end = Clock::now() + std::chrono::milliseconds{10};
    while (Clock::now() < slice_end) {
      if (auto delivery = at_b.receive(std::chrono::milliseconds{2})) {
        const std::string payload = text_of(delivery->payload);
        if (payload != "probe") received_b.push_back(number_of(payload));
      }
      while (auto delivery = at_a.receive(std::chrono::milliseconds{0})) {
        const std::string payload = text_of(delivery->payload);
        if (payload == "probe") continue;
        ASSERT_EQ(number_of(payload), next_at_a) << "an echo or a reordering at A's own subscriber";
        ++next_at_a;
      }
    }
  };
  const auto run_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) {
      step();
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return done();
  };
  ASSERT_TRUE(run_until([&] { return received_b.size() >= 200; }, std::chrono::seconds{30})) << bridge_a->err();

  ASSERT_TRUE(nats.process(used).freeze());
  ASSERT_TRUE(run_until([&] { return bridge_a->err().find("reconnected to NATS at") != std::string::npos; },
                        std::chrono::seconds{30}))
      << "no failover from the hung node\n" << bridge_a->err();
  const std::uint64_t at_failover = sent;
  ASSERT_TRUE(run_until([&] { return sent >= at_failover + 300; }, std::chrono::seconds{30}));
  nats.process(used).thaw();
  const std::uint64_t at_thaw = sent;
  ASSERT_TRUE(run_until([&] { return sent >= at_thaw + 300; }, std::chrono::seconds{30}));
  const std::uint64_t total = sent;
  publishing = false;
  ASSERT_TRUE(run_until([&] { return !received_b.empty() && received_b.back() == total - 1; }, std::chrono::seconds{30}))
      << bridge_b->err();
  ASSERT_TRUE(run_until([&] { return next_at_a == total; }, std::chrono::seconds{30}));

  for (std::size_t i = 1; i < received_b.size(); ++i) {
    ASSERT_LT(received_b[i - 1], received_b[i]) << "duplicated or reordered at B's subscriber, at " << i;
  }
  ASSERT_EQ(stop_bridge(*bridge_a, SIGTERM).code, 0) << bridge_a->err();
  ASSERT_EQ(stop_bridge(*bridge_b, SIGTERM).code, 0) << bridge_b->err();
  const auto a = final_counters(*bridge_a);
  const auto b = final_counters(*bridge_b);
  const std::uint64_t missing = total - received_b.size();
  std::printf("hung NATS node: %llu of %llu missing at B (gap=%llu stale=%llu); A: exported=%llu unconfirmed=%llu "
              "own=%llu\n",
              static_cast<unsigned long long>(missing), static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(b.at("gap")), static_cast<unsigned long long>(b.at("stale")),
              static_cast<unsigned long long>(a.at("exported")), static_cast<unsigned long long>(a.at("unconfirmed")),
              static_cast<unsigned long long>(a.at("own")));
  std::fflush(stdout);
  // Lost on the way (gap), or dropped by B itself and counted there.
  EXPECT_EQ(b.at("gap") + b.at("dropped"), missing) << bridge_b->err();
  EXPECT_GE(a.at("unconfirmed"), missing) << bridge_a->err();
  EXPECT_EQ(a.at("nats_disconnects"), 1u);
  // What B imported is what its subscriber got (probes included).
  EXPECT_GE(b.at("imported"), received_b.size());
}

// On NATS, every export names its bridge and numbers itself on its topic;
// a plain NATS message is imported as before, its own headers counted as
// lost; a message that claims to be the bridge's own export is not.
TEST(BridgeProvenance, ExportsCarryOriginAndSequenceAndImportsAreSortedByThem) {
  NatsCluster nats;
  ServerProcess server;
  auto bridge = start_bridge(server.port(), nats.url(0), {"--topic", "news"});
  ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();
  const std::string ready = bridge->err();
  const std::string instance = ready.substr(ready.find(", instance ") + 11, 16);
  NatsClient nats_client(nats.url(0));
  nats_client.subscribe("korvane.news");
  Connection client = connect_to(server.port());
  client.subscribe("news", bridge_deadline);
  client.sync(bridge_deadline);
  for (const char* payload : {"one", "two"}) client.publish("news", payload, bridge_deadline);
  for (const std::string sequence : {"1", "2"}) {
    const auto exported = nats_client.next(bridge_deadline);
    ASSERT_TRUE(exported) << bridge->err();
    EXPECT_EQ(exported->headers.at("Korvane-Bridge-Origin"), instance);
    EXPECT_EQ(exported->headers.at("Korvane-Bridge-Sequence"), sequence);
  }

  nats_client.publish("korvane.news", "claims to be the bridge's own",
                      {{"Korvane-Bridge-Origin", instance}, {"Korvane-Bridge-Sequence", "3"}});
  nats_client.publish("korvane.news", "plain");
  nats_client.publish("korvane.news", "traced", {{"Trace-Id", "42"}});
  // An origin no bridge writes is not remembered (each could be as long
  // as NATS lets a header be): both pass as plain messages.
  const std::string no_instance(4000, 'z');
  for (const char* payload : {"no bridge's 1", "no bridge's 2"}) {
    nats_client.publish("korvane.news", payload,
                        {{"Korvane-Bridge-Origin", no_instance}, {"Korvane-Bridge-Sequence", "1"}});
  }
  for (const char* payload : {"plain", "traced", "no bridge's 1", "no bridge's 2"}) {
    const auto delivery = client.receive(bridge_deadline);
    ASSERT_TRUE(delivery) << bridge->err();
    EXPECT_EQ(text_of(delivery->payload), payload);
  }
  EXPECT_EQ(stop_bridge(*bridge, SIGTERM).code, 0) << bridge->err();
  const auto counters = final_counters(*bridge);
  EXPECT_EQ(counters.at("own"), 1u);
  EXPECT_EQ(counters.at("stale"), 0u);
  EXPECT_EQ(counters.at("imported"), 4u);
  EXPECT_EQ(counters.at("headers_dropped"), 3u);
  EXPECT_EQ(counters.at("exported"), 2u);
}

// The counters of the bridge's last "status:" line so far, by name.
std::map<std::string, std::uint64_t> last_status(ChildProcess& bridge) {
  static const std::string marker = "korvane-bridge: status: ";
  std::map<std::string, std::uint64_t> counters;
  const auto lines = bridge.err_lines();
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!line->starts_with(marker)) continue;
    std::istringstream fields(line->substr(marker.size()));
    for (std::string field; fields >> field;) {
      const std::size_t equals = field.find('=');
      if (equals != std::string::npos) counters[field.substr(0, equals)] = std::stoull(field.substr(equals + 1));
    }
    break;
  }
  return counters;
}

std::uint64_t dropped_total(const std::map<std::string, std::uint64_t>& counters) { return counters.at("dropped"); }

// Korvane server B is held still while NATS brings it 120 messages of 1 MB:
// bridge B holds no more than its import budget (64 MiB) of them, the rest
// are dropped as backlog_full, and once B goes on, what bridge B counts as
// imported is what B's subscriber received.
TEST(BridgeFaults, AFrozenKorvaneServerHoldsTheImportToItsBudget) {
  NatsCluster nats;
  ServerProcess server;
  auto bridge = start_bridge(server.port(), nats.url(0),
                             {"--topic", "bulk", "--direction", "import", "--status-interval", "0.05"});
  ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();
  Connection subscriber = connect_to(server.port());
  subscriber.subscribe("bulk", bridge_deadline);
  subscriber.sync(bridge_deadline);
  NatsClient publisher(nats.url(0));

  ASSERT_TRUE(server.freeze());
  constexpr std::uint64_t count = 120;
  for (std::uint64_t i = 0; i < count; ++i) publisher.publish("korvane.bulk", numbered(i) + std::string(1'000'000, 'x'));
  // Every message accounted for: held until acknowledged, or dropped.
  std::map<std::string, std::uint64_t> counters;
  const auto deadline = Clock::now() + bridge_deadline;
  while (Clock::now() < deadline) {
    counters = last_status(*bridge);
    if (!counters.empty() && counters.at("awaiting_ack") + dropped_total(counters) == count) break;
    bridge->wait_for_err("korvane-bridge: status: ", std::chrono::milliseconds{200},
                         lines_containing(bridge->err_lines(), "korvane-bridge: status: ") + 1);
  }
  const long peak_kib = peak_rss_kib(bridge->pid());
  server.thaw();
  ASSERT_EQ(counters.at("awaiting_ack") + dropped_total(counters), count) << bridge->err();
  std::printf("frozen Korvane server: bridge's peak resident %ld KiB; %llu held for it, %llu backlog_full\n", peak_kib,
              static_cast<unsigned long long>(counters.at("awaiting_ack")),
              static_cast<unsigned long long>(counters.at("backlog_full")));
  std::fflush(stdout);
  // AddressSanitizer's shadow and quarantine would be measured too; the
  // counts below hold in every build.
  if (!address_sanitizer) {
    EXPECT_LT(peak_kib, 100 * 1024);
  }
  EXPECT_GT(counters.at("backlog_full"), 0u);
  EXPECT_EQ(counters.at("imported"), 0u);

  std::uint64_t received = 0;
  while (received < counters.at("awaiting_ack")) {
    const auto delivery = subscriber.receive(bridge_deadline);
    if (!delivery) break;
    ASSERT_EQ(text_of(delivery->payload).substr(0, 12), numbered(received)) << "reordered";
    ++received;
  }
  ASSERT_EQ(stop_bridge(*bridge, SIGTERM).code, 0) << bridge->err();
  const auto final = final_counters(*bridge);
  EXPECT_EQ(final.at("imported"), received) << bridge->err();
  EXPECT_EQ(final.at("imported") + final.at("dropped"), count);
}

// The Korvane server is killed under a stream from NATS and started again:
// every message is either imported (acknowledged by a server, and received
// by a subscriber there) or counted as dropped; none is counted as
// imported that no subscriber got.
TEST(BridgeFaults, AKilledAndRestartedKorvaneServerLosesNothingUncounted) {
  NatsCluster nats;
  auto server = std::make_unique<ServerProcess>();
  const std::uint16_t port = server->port();
  auto bridge = start_bridge(port, nats.url(0), {"--topic", "news", "--direction", "import"});
  ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();
  auto subscriber = std::make_unique<Connection>(connect_to(port));
  subscriber->subscribe("news", bridge_deadline);
  subscriber->sync(bridge_deadline);
  NatsClient publisher(nats.url(0));

  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t last = 0;
  const auto step = [&] {
    publisher.publish("korvane.news", numbered(sent++));
    try {
      while (auto delivery = subscriber->receive(std::chrono::milliseconds{received == 0 ? 20 : 2})) {
        const std::uint64_t number = number_of(text_of(delivery->payload));
        ASSERT_TRUE(received == 0 || number > last) << "duplicated or reordered";
        last = number;
        ++received;
      }
    } catch (const Error&) {
      // The server is gone: what reached this subscriber is counted above.
    }
  };
  const auto run_until = [&](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + bridge_deadline;
    while (!done() && Clock::now() < deadline) {
      step();
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return done();
  };
  ASSERT_TRUE(run_until([&] { return received >= 200; })) << bridge->err();
  server->signal(SIGKILL);
  server->wait_exit();
  server.reset();
  ASSERT_TRUE(run_until([&] { return bridge->err().find("lost the connection to Korvane") != std::string::npos; }))
      << bridge->err();
  // Held still while the server comes back and a subscriber is there
  // first, so that all the bridge imports into it can be received.
  ASSERT_TRUE(bridge->freeze());
  server = std::make_unique<ServerProcess>(ChildProcess::Environment{{"KORVANE_PORT", std::to_string(port)}});
  ASSERT_TRUE(server->wait_until_serving());
  subscriber = std::make_unique<Connection>(connect_to(port));
  subscriber->subscribe("news", bridge_deadline);
  subscriber->sync(bridge_deadline);
  bridge->thaw();
  const std::uint64_t before = received;
  ASSERT_TRUE(run_until([&] { return received >= before + 200; })) << bridge->err();

  ASSERT_EQ(stop_bridge(*bridge, SIGTERM).code, 0) << bridge->err();
  const auto counters = final_counters(*bridge);
  std::printf("killed Korvane server: %llu sent, %llu received; imported=%llu korvane_unavailable=%llu\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(counters.at("imported")),
              static_cast<unsigned long long>(counters.at("korvane_unavailable")));
  std::fflush(stdout);
  // The last few may still be on their way to the subscriber at the stop.
  while (auto delivery = subscriber->receive(std::chrono::milliseconds{200})) ++received;
  EXPECT_EQ(counters.at("imported"), received) << bridge->err();
  EXPECT_EQ(counters.at("imported") + counters.at("dropped"), sent) << bridge->err();
  EXPECT_GT(counters.at("korvane_unavailable"), 0u);
}

// Stops on a signal right after a burst: everything the bridge was sent
// before reaches NATS, one message too large for NATS is counted instead,
// and the counters close the log.
class BridgeStop : public ::testing::TestWithParam<int> {};

TEST_P(BridgeStop, HandsOnWhatItHoldsThenReports) {
  NatsCluster nats(1, "max_payload: 4096");
  ServerProcess server;
  auto bridge = start_bridge(server.port(), nats.url(0), {"--topic", "burst", "--direction", "export"});
  ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();
  EXPECT_THAT(bridge->err(), HasSubstr("max payload 4096 bytes"));
  NatsClient watcher(nats.url(0));
  watcher.subscribe("korvane.burst");

  constexpr int count = 500;
  Connection publisher = connect_to(server.port());
  for (int i = 0; i < count; ++i) {
    if (i == count / 2) publisher.publish("burst", std::string(5000, 'x'), bridge_deadline);
    publisher.publish("burst", numbered(static_cast<std::uint64_t>(i)), bridge_deadline);
  }
  // Once the server has handled the burst, the bridge has been sent all of it.
  publisher.sync(bridge_deadline);
  const ExitStatus status = stop_bridge(*bridge, GetParam());
  EXPECT_EQ(status.code, 0) << bridge->err();

  for (int i = 0; i < count; ++i) {
    const auto message = watcher.next(bridge_deadline);
    ASSERT_TRUE(message) << "message " << i << " did not reach NATS\n" << bridge->err();
    ASSERT_EQ(message->payload, numbered(static_cast<std::uint64_t>(i)));
  }
  const auto lines = bridge->err_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(bridge->err(), HasSubstr(std::string("stopping on ") + (GetParam() == SIGINT ? "SIGINT" : "SIGTERM")));
  EXPECT_THAT(bridge->err(), HasSubstr("dropped a message (too_large): 5000 bytes on burst, over the NATS server's "
                                       "maximum of 4096"));
  EXPECT_THAT(lines.back(), HasSubstr("korvane-bridge: final status: exported=500 imported=0 dropped=1 too_large=1"));
}

INSTANTIATE_TEST_SUITE_P(Signals, BridgeStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

// The Korvane server stops answering after it has sent the bridge a
// burst: the client library still hands the burst out after the loss,
// and the bridge exports it like anything before.
TEST(BridgeFaults, WhatKorvaneSentBeforeTheConnectionWasLostIsExported) {
  NatsCluster nats;
  ServerProcess server;
  auto bridge = start_bridge(server.port(), nats.url(0), {"--topic", "news", "--direction", "export"});
  ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();
  NatsClient watcher(nats.url(0));
  watcher.subscribe("korvane.news");

  // The bridge is held still while the server sends it the burst, so it
  // finds the burst only as it stops, in the round trip that never comes
  // back from a server held still in turn.
  ASSERT_TRUE(bridge->freeze());
  constexpr int count = 20;
  Connection publisher = connect_to(server.port());
  for (int i = 0; i < count; ++i) publisher.publish("news", numbered(static_cast<std::uint64_t>(i)), bridge_deadline);
  // The server's answer leaves after what it forwarded to the bridge,
  // which connected first.
  publisher.sync(bridge_deadline);
  ASSERT_TRUE(server.freeze());
  bridge->signal(SIGTERM);
  bridge->thaw();
  EXPECT_EQ(bridge->wait_exit(bridge_deadline).code, 0) << bridge->err();
  server.thaw();

  for (int i = 0; i < count; ++i) {
    const auto message = watcher.next(bridge_deadline);
    ASSERT_TRUE(message) << "message " << i << " did not reach NATS\n" << bridge->err();
    ASSERT_EQ(message->payload, numbered(static_cast<std::uint64_t>(i)));
  }
  EXPECT_THAT(bridge->err(), HasSubstr("lost the connection to Korvane at 127.0.0.1:" + std::to_string(server.port())));
  const auto counters = final_counters(*bridge);
  EXPECT_EQ(counters.at("exported"), static_cast<std::uint64_t>(count));
  EXPECT_EQ(counters.at("dropped"), 0u);
  EXPECT_EQ(counters.at("korvane_disconnects"), 1u);
}

// NATS has sent the bridge messages that it has not taken yet when it is
// told to stop: it takes them all, and hands them on, before it leaves.
TEST(BridgeFaults, WhatNatsSentBeforeTheStopIsImported) {
  NatsCluster nats;
  ServerProcess server;
  auto bridge = start_bridge(server.port(), nats.url(0), {"--topic", "news", "--direction", "import"});
  ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();
  Connection subscriber = connect_to(server.port());
  subscriber.subscribe("news", bridge_deadline);
  subscriber.sync(bridge_deadline);

  // Sent while the bridge is held still: when it sees the signal they wait
  // in its socket, in the NATS server or in the NATS library, which is
  // still reading them (more than a socket holds) by then.
  ASSERT_TRUE(bridge->freeze());
  constexpr int count = 100;
  const auto payload = [](int i) { return numbered(static_cast<std::uint64_t>(i)) + std::string(64 * 1024, '.'); };
  NatsClient publisher(nats.url(0));
  for (int i = 0; i < count; ++i) publisher.publish("korvane.news", payload(i));
  bridge->signal(SIGTERM);
  bridge->thaw();
  EXPECT_EQ(bridge->wait_exit(bridge_deadline).code, 0) << bridge->err();

  for (int i = 0; i < count; ++i) {
    const auto delivery = subscriber.receive(bridge_deadline);
    ASSERT_TRUE(delivery) << "message " << i << " did not reach Korvane\n" << bridge->err();
    ASSERT_EQ(text_of(delivery->payload), payload(i));
  }
  const auto counters = final_counters(*bridge);
  EXPECT_EQ(counters.at("imported"), static_cast<std::uint64_t>(count));
  EXPECT_EQ(counters.at("dropped"), 0u);
}

TEST(BridgeFaults, WhatWaitsForAnUnreachableNatsAtTheStopIsCounted) {
  NatsCluster nats;
  ServerProcess server;
  auto bridge = start_bridge(server.port(), nats.url(0), {"--topic", "news", "--direction", "export"});
  ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();
  nats.kill(0);
  ASSERT_TRUE(bridge->wait_for_err("lost the NATS connection to " + nats.url(0), bridge_deadline)) << bridge->err();

  // Kept in the NATS library's reconnect buffer, which goes with the bridge.
  Connection publisher = connect_to(server.port());
  for (int i = 0; i < 5; ++i) publisher.publish("news", "held", bridge_deadline);
  publisher.sync(bridge_deadline);
  EXPECT_EQ(stop_bridge(*bridge, SIGTERM).code, 1) << bridge->err();
  EXPECT_THAT(bridge->err(), HasSubstr("dropped 5 messages (nats_unavailable): held for NATS, unreachable when the "
                                       "bridge stopped"));
  const auto counters = final_counters(*bridge);
  EXPECT_EQ(counters.at("exported"), 0u);
  EXPECT_EQ(counters.at("nats_unavailable"), 5u);
}

TEST(BridgeStatus, ComesEveryIntervalWithEveryCounter) {
  NatsCluster nats;
  ServerProcess server;
  auto bridge = start_bridge(server.port(), nats.url(0), {"--topic", "news", "--status-interval", "0.2"});
  ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();
  ASSERT_TRUE(bridge->wait_for_err("korvane-bridge: status: ", bridge_deadline, 3)) << bridge->err();
  EXPECT_THAT(bridge->err(), HasSubstr("korvane-bridge: status: exported=0 imported=0 dropped=0 too_large=0 "
                                       "nats_unavailable=0 nats_error=0 korvane_unavailable=0 backlog_full=0 "
                                       "slow_consumer=0 stopped=0 nats_disconnects=0 korvane_disconnects=0 unconfirmed=0 own=0 stale=0 gap=0 "
                                       "headers_dropped=0 awaiting_ack=0"));
  EXPECT_EQ(stop_bridge(*bridge, SIGTERM).code, 0) << bridge->err();
}

TEST(BridgeIdle, SpendsAlmostNoCpu) {
  NatsCluster nats;
  ServerProcess server;
  auto bridge = start_bridge(server.port(), nats.url(0), {"--topic", "news", "--topic", "weather"});
  ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();

  const auto before = bridge->cpu_time();
  const auto start = Clock::now();
  // The wait is the measurement: three seconds of a bridge with nothing to do.
  EXPECT_FALSE(bridge->wait_for_err("status:", std::chrono::seconds{3}));
  const auto spent = bridge->cpu_time() - before;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf("idle bridge: %lld ms of CPU in %lld ms\n", static_cast<long long>(spent.count()),
              static_cast<long long>(elapsed.count()));
  std::fflush(stdout);
  // A busy-polling loop would take the whole interval; waking ten times a
  // second for ENet takes well under one per cent.
  EXPECT_LE(spent.count(), elapsed.count() / 50);
  EXPECT_EQ(stop_bridge(*bridge, SIGTERM).code, 0) << bridge->err();
}

}  // namespace
}  // namespace korvane::test
