// The server's limits against a slow or hostile client, through real ENet:
// a subscriber too slow to keep up, topic names too long, and too many
// subscriptions. The limits' own arithmetic is tested in-process
// (topic_registry_test, subscription_set_test).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "server/limits.h"
#include "support/bus.h"
#include "support/memory.h"
#include "client/raw_access.h"

namespace korvane::test {
namespace {

using Clock = std::chrono::steady_clock;

const Limits limits;

std::size_t count_starting(const std::vector<std::string>& messages, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
}

// A publication that says its place in the stream in its first 8 bytes.
Bytes numbered(std::uint64_t sequence, std::size_t size) {
  Bytes payload(size, static_cast<std::uint8_t>(sequence));
  std::memcpy(payload.data(), &sequence, sizeof sequence);
  return payload;
}

std::uint64_t number_of(const Bytes& payload) {
  std::uint64_t sequence = 0;
  std::memcpy(&sequence, payload.data(), sizeof sequence);
  return sequence;
}

TEST(LimitsTest, ASubscriberTooSlowToKeepUpIsDisconnectedAndTheOthersServedInOrder) {
  constexpr std::size_t publication_size = 1 << 20;
  // Well past what the slow client may hold, so that without the limit the
  // server would hold far more than the memory bound below.
  constexpr std::uint64_t publications = 160;
  constexpr auto slow_every = 2s;
  constexpr long memory_bound_kib = 150 * 1024;

  Bus bus(3, with_small_sanitizer_hold({}));
  Connection& slow = bus[0];  // client 1
  Connection& healthy = bus[1];
  Connection& publisher = bus[2];
  slow.subscribe("news");
  healthy.subscribe("news");
  slow.sync(deadline);
  healthy.sync(deadline);
  const TopicKey key = publisher.topic_key("news", deadline);

  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool slow_lost = false;
  auto next_slow_service = Clock::now() + slow_every;
  const auto give_up = Clock::now() + 120s;
  while (received < publications && Clock::now() < give_up) {
    // A few publications ahead of the healthy subscriber: enough to keep
    // the stream full, few enough that the publisher's side stays small.
    if (sent < publications && sent < received + 4) publisher.publish(key, numbered(sent++, publication_size));
    publisher.process();
    while (auto delivery = healthy.poll()) {
      ASSERT_EQ(number_of(delivery->payload), received) << "the healthy subscriber lost or reordered one";
      ASSERT_EQ(delivery->payload.size(), publication_size);
      ++received;
    }
    if (!slow_lost && Clock::now() >= next_slow_service) {
      next_slow_service += slow_every;
      try {
        while (slow.poll()) {
        }
      } catch (const Error&) {
        slow_lost = true;
      }
    }
  }
  const long peak = peak_rss_kib(bus.server().pid());
  std::printf("server peak resident memory: %ld KiB\n", peak);
  EXPECT_LT(peak, memory_bound_kib);
  ASSERT_EQ(received, publications);
  EXPECT_FALSE(healthy.poll()) << "a publication arrived twice";

  ASSERT_TRUE(bus.wait_for_message("Client 1 disconnected"));
  const auto messages = bus.messages();
  EXPECT_EQ(count_starting(messages, "Disconnecting client 1: "), 1u);
  const auto warning = std::find_if(messages.begin(), messages.end(),
                                    [](const std::string& m) { return m.starts_with("Disconnecting client 1: "); });
  ASSERT_NE(warning, messages.end());
  EXPECT_THAT(*warning, ::testing::MatchesRegex("Disconnecting client 1: [0-9]+ bytes unacknowledged, limit " +
                                                std::to_string(limits.max_unacknowledged_bytes)));
  const auto disconnected = find_message(messages, "Client 1 disconnected");
  EXPECT_LT(static_cast<std::size_t>(warning - messages.begin()), disconnected);
  EXPECT_EQ(count_messages(messages, "Client 1 disconnected"), 1u);
  EXPECT_EQ(count_messages(messages, "Client 2 disconnected"), 0u);
}

// The request as the server sees it, then whether the next message the
// client receives is its reply: a later request's reply proves there was
// none for the first.
TEST(LimitsTest, TopicNamesPastTheLengthLimitAreDroppedWithoutAReplyOrAKey) {
  Bus bus(1);
  const std::string longest(limits.max_topic_name_bytes, 'n');
  const std::string too_long(limits.max_topic_name_bytes + 1, 'n');

  EXPECT_EQ(bus[0].topic_key(longest, deadline), 1u);
  send_raw(bus[0], frame(MessageType::topic_request, 0, too_long));
  send_raw(bus[0], frame(MessageType::topic_request, 0, "next"));
  const auto reply = receive_raw(bus[0], deadline);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, bytes_of(std::string("\0\0\0\0\x01\0\x02\x02\0\0\0\0\0\0\0\x02next", 20)))
      << "the next reply is the next name's, with key 2";

  EXPECT_TRUE(bus.wait_for_message("Registered topic 'next' with key 2"));
  const std::string warning = "Ignoring topic request from client 1: name of " +
                              std::to_string(too_long.size()) + " bytes, limit " +
                              std::to_string(limits.max_topic_name_bytes);
  EXPECT_EQ(count_messages(bus.messages(), warning), 1u);
}

TEST(LimitsTest, SubscriptionsPastTheLimitAreIgnoredWithOneWarningPerFill) {
  const TopicKey cap = limits.max_subscriptions_per_client;
  Bus bus(2);
  Connection& subscriber = bus[0];  // client 1
  Connection& publisher = bus[1];
  for (TopicKey key = 1; key <= cap; ++key) {
    subscriber.subscribe(key);
    // A round trip now and then keeps what is in flight, and what each
    // round trip waits for, small.
    if (key % 1024 == 0) subscriber.sync(deadline);
  }
  subscriber.subscribe(cap + 1);  // refused, reported
  subscriber.subscribe(cap + 2);  // refused, quietly
  subscriber.subscribe(cap);      // held already: not refused
  subscriber.sync(deadline);

  // Only the held keys deliver; the last publication marks the end.
  publisher.publish(cap + 1, "refused");
  publisher.publish(cap + 2, "refused too");
  publisher.publish(cap, "held");
  publisher.sync(deadline);
  auto delivery = subscriber.receive(deadline);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->key, cap);

  subscriber.unsubscribe(1);
  subscriber.subscribe(cap + 3);  // room again
  subscriber.subscribe(cap + 4);  // full again: reported again
  subscriber.sync(deadline);
  publisher.publish(cap + 3, "accepted");
  delivery = subscriber.receive(deadline);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->key, cap + 3);

  // The server has done all of it (the deliveries prove it); its log of
  // 65,536 subscriptions may still be on its way.
  ASSERT_TRUE(bus.server().wait_for_line_while_logging("Client 1 subscribed to topic key " + std::to_string(cap + 3)));
  const auto messages = bus.messages();
  const std::string warning = "Ignoring subscriptions of client 1 past " + std::to_string(cap) + " keys";
  EXPECT_EQ(count_messages(messages, warning), 2u);
  for (const TopicKey refused : {cap + 1, cap + 2, cap + 4}) {
    EXPECT_EQ(count_messages(messages, "Client 1 subscribed to topic key " + std::to_string(refused)), 0u) << refused;
  }
  EXPECT_EQ(count_messages(messages, "Client 1 subscribed to topic key " + std::to_string(cap)), 2u);
}

}  // namespace
}  // namespace korvane::test
