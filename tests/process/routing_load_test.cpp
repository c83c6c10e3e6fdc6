// Fan-out under a steady stream: every subscriber gets every publication
// exactly once and in the order published.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/bus.h"

namespace korvane::test {
namespace {

constexpr TopicKey topic = 11;

// A sequence number followed by filler that depends on it, so a payload
// mixed up with another or cut short shows.
Bytes payload_of(std::uint64_t sequence) {
  Bytes payload(8 + sequence % 64);
  std::memcpy(payload.data(), &sequence, 8);
  for (std::size_t i = 8; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(sequence * 7 + i);
  return payload;
}

TEST(FanOutUnderLoad, EverySubscriberGetsEveryPublicationOnceAndInOrder) {
  constexpr std::size_t subscribers = 6;
  constexpr std::uint64_t publications = 3000;
  constexpr std::uint64_t batch = 100;

  Bus bus(1 + subscribers);
  Connection& publisher = bus[0];
  // Subscribed too, to show it is still passed over under load.
  publisher.subscribe(topic);
  publisher.sync("probe", deadline);
  for (std::size_t s = 1; s <= subscribers; ++s) {
    bus[s].subscribe(topic);
    bus[s].sync("probe", deadline);
  }

  for (std::uint64_t first = 0; first < publications; first += batch) {
    for (std::uint64_t sequence = first; sequence < first + batch; ++sequence) {
      publisher.publish(topic, payload_of(sequence));
    }
    // Keeps the publisher's host serviced while its packets are sent.
    publisher.sync("probe", deadline);
    for (std::size_t s = 1; s <= subscribers; ++s) {
      for (std::uint64_t expected = first; expected < first + batch; ++expected) {
        const auto delivery = bus[s].receive(deadline);
        ASSERT_TRUE(delivery.has_value()) << "client " << s + 1 << " waiting for publication " << expected;
        ASSERT_EQ(delivery->key, topic);
        ASSERT_TRUE(delivery->payload == payload_of(expected))
            << "client " << s + 1 << " expected publication " << expected << " but got " << delivery->payload.size()
            << " other bytes";
      }
    }
  }

  // Nothing twice: the next thing every subscriber gets is the end mark.
  publisher.publish(topic, "end");
  for (std::size_t s = 1; s <= subscribers; ++s) {
    const auto delivery = bus[s].receive(deadline);
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(text_of(delivery->payload), "end") << "client " << s + 1;
  }
  // Whatever the server sent the publisher came before this answer.
  publisher.sync("probe", deadline);
  EXPECT_FALSE(publisher.receive(std::chrono::milliseconds{0}).has_value());
}

}  // namespace
}  // namespace korvane::test
