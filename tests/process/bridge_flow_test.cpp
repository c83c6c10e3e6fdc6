// Two "hosts" (two Korvane servers, each with its bridge) joined through a
// three-node NATS cluster: what one host's clients publish reaches the
// other's, byte for byte, in order and exactly once, in each direction the
// bridges are set to carry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/bridge_process.h"
#include "support/nats_cluster.h"
#include "support/server_process.h"

namespace korvane::test {
namespace {

using ::testing::HasSubstr;

// A name with every kind of byte NATS treats specially in a subject.
const std::string odd_topic = "odd name.with*dots>\x01\xC3\xA9";
const std::vector<std::string> topics{"news", odd_topic};

std::string all_byte_values() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  return bytes;
}

std::string large_payload() {
  std::string bytes(64 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
  return bytes;
}

// What a publisher sends, in order: (topic, payload).
std::vector<std::pair<std::string, std::string>> stream(const std::string& tag) {
  std::vector<std::pair<std::string, std::string>> messages{
      {"news", all_byte_values()}, {odd_topic, ""}, {"news", large_payload()}, {odd_topic, all_byte_values()}};
  // Numbered messages alternating between the topics: one publisher's
  // order is kept across topics too.
  for (int i = 0; i < 300; ++i) messages.emplace_back(topics[i % 2], tag + " " + std::to_string(i));
  messages.emplace_back("news", tag + " end");
  return messages;
}

class TwoHosts : public ::testing::Test {
 protected:
  // Bridge A on node 0, bridge B on node 2: every message crosses a route.
  void start(const std::vector<std::string>& a_args, const std::vector<std::string>& b_args) {
    std::vector<std::string> a = a_args;
    std::vector<std::string> b = b_args;
    for (const auto& topic : topics) {
      a.insert(a.end(), {"--topic", topic});
      b.insert(b.end(), {"--topic", topic});
    }
    bridge_a_ = start_bridge(server_a_.port(), nats_.url(0), a);
    bridge_b_ = start_bridge(server_b_.port(), nats_.url(2), b);
    ASSERT_TRUE(wait_ready(*bridge_a_)) << bridge_a_->err();
    ASSERT_TRUE(wait_ready(*bridge_b_)) << bridge_b_->err();
  }

  // Sends stream(tag) from `from` and checks that `to` receives exactly it.
  void check_flow(Connection& from, Connection& to, const std::string& tag) {
    for (const auto& topic : topics) to.subscribe(topic, bridge_deadline);
    to.sync(bridge_deadline);
    for (const auto& topic : topics) {
      ASSERT_TRUE(wait_until_through(from, to, topic, "probe " + tag)) << bridge_a_->err() << bridge_b_->err();
    }

    const auto sent = stream(tag);
    for (const auto& [topic, payload] : sent) from.publish(topic, payload, bridge_deadline);
    from.sync(bridge_deadline);

    std::vector<std::pair<std::string, std::string>> received;
    const auto deadline = std::chrono::steady_clock::now() + bridge_deadline;
    while (received.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
      auto delivery = to.receive(std::chrono::milliseconds{100});
      from.process();
      if (!delivery) continue;
      const std::string payload = text_of(delivery->payload);
      // Probes sent before the stream may still come; they come first.
      if (payload.starts_with("probe ")) {
        ASSERT_TRUE(received.empty()) << "a probe after the stream began";
        continue;
      }
      ASSERT_TRUE(delivery->topic.has_value());
      received.emplace_back(*delivery->topic, payload);
    }
    ASSERT_EQ(received.size(), sent.size()) << bridge_a_->err() << bridge_b_->err();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(received[i].first, sent[i].first) << "message " << i;
      ASSERT_EQ(received[i].second, sent[i].second) << "message " << i;
    }
  }

  NatsCluster nats_{3};
  ServerProcess server_a_;
  ServerProcess server_b_;
  std::unique_ptr<ChildProcess> bridge_a_;
  std::unique_ptr<ChildProcess> bridge_b_;
};

TEST_F(TwoHosts, BothWaysExactlyOnceInOrderByteForByte) {
  start({}, {});
  Connection a = connect_to(server_a_.port());
  Connection b = connect_to(server_b_.port());
  check_flow(a, b, "a-to-b");
  check_flow(b, a, "b-to-a");

  ASSERT_EQ(stop_bridge(*bridge_a_, SIGTERM).code, 0) << bridge_a_->err();
  ASSERT_EQ(stop_bridge(*bridge_b_, SIGTERM).code, 0) << bridge_b_->err();
  const auto counters_a = final_counters(*bridge_a_);
  const auto counters_b = final_counters(*bridge_b_);
  EXPECT_EQ(counters_a.at("dropped"), 0u);
  EXPECT_EQ(counters_b.at("dropped"), 0u);
  // Everything one exported (probes included) the other imported.
  EXPECT_EQ(counters_a.at("exported"), counters_b.at("imported"));
  EXPECT_EQ(counters_b.at("exported"), counters_a.at("imported"));
  EXPECT_GE(counters_a.at("exported"), stream("").size());
}

TEST_F(TwoHosts, ExportOnlyAndImportOnlyCarryOneWay) {
  start({"--direction", "export"}, {"--direction", "import"});
  Connection a = connect_to(server_a_.port());
  Connection b = connect_to(server_b_.port());
  check_flow(a, b, "a-to-b");

  // The other way, nothing leaves B and nothing enters A.
  for (const auto& topic : topics) a.subscribe(topic, bridge_deadline);
  a.sync(bridge_deadline);
  for (const auto& topic : topics) b.publish(topic, "b-side", bridge_deadline);
  b.sync(bridge_deadline);

  ASSERT_EQ(stop_bridge(*bridge_a_, SIGTERM).code, 0) << bridge_a_->err();
  ASSERT_EQ(stop_bridge(*bridge_b_, SIGTERM).code, 0) << bridge_b_->err();
  EXPECT_EQ(final_counters(*bridge_a_).at("imported"), 0u);
  EXPECT_EQ(final_counters(*bridge_b_).at("exported"), 0u);
  EXPECT_EQ(final_counters(*bridge_a_).at("exported"), final_counters(*bridge_b_).at("imported"));
  EXPECT_EQ(a.receive(std::chrono::milliseconds{0}), std::nullopt);
  EXPECT_THAT(bridge_a_->err(), HasSubstr("ready: bridging 2 topics from Korvane to NATS"));
  EXPECT_THAT(bridge_b_->err(), HasSubstr("ready: bridging 2 topics from NATS to Korvane"));
}

}  // namespace
}  // namespace korvane::test
