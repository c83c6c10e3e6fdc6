// Topic names on a connection: asked for once and cached, used to subscribe
// and publish, and named again on what is delivered.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client_api_fixture.h"

namespace korvane::test::api {
namespace {

TEST(ClientNames, PublicationsByNameReachSubscribersByName) {
  LiveServer server;
  auto subscriber = server.connect();
  auto publisher = server.connect();
  subscriber.subscribe("news");
  subscriber.subscribe("sports");
  subscriber.sync();

  // Every form of publish: by name or key, bytes or text. The byte payload
  // holds a zero byte and a line feed, which must pass unchanged.
  const Bytes bytes = {0x00, 0xFF, 'n', 0x0A};
  const TopicKey sports = publisher.topic_key("sports");
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string topic;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"name, bytes", [&] { publisher.publish("news", std::span<const std::uint8_t>(bytes)); }, "news",
       text_of(bytes)},
      {"name, text", [&] { publisher.publish("news", "by name"); }, "news", "by name"},
      {"key, bytes", [&] { publisher.publish(sports, std::span<const std::uint8_t>(bytes)); }, "sports",
       text_of(bytes)},
      {"key, text", [&] { publisher.publish(sports, std::string_view("by key")); }, "sports", "by key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    const auto delivery = subscriber.receive(reply_deadline);
    ASSERT_TRUE(delivery) << "nothing delivered";
    EXPECT_EQ(delivery->topic, c.topic);
    EXPECT_EQ(delivery->key, subscriber.topic_key(c.topic));
    EXPECT_EQ(text_of(delivery->payload), c.payload);
  }
}

TEST(ClientNames, ADeliveryNamesItsTopicWhenThisConnectionResolvedIt) {
  LiveServer server;
  auto subscriber = server.connect();
  auto publisher = server.connect();
  struct Case {
    std::string name;
    // Subscribes `subscriber` somehow and returns the key to publish on.
    std::function<TopicKey()> subscribe;
    std::optional<std::string> topic;
  };
  const std::vector<Case> cases = {
      {"subscribed by name", [&] { subscriber.subscribe("alpha"); return subscriber.topic_key("alpha"); }, "alpha"},
      {"key asked for, subscribed by key",
       [&] {
         const TopicKey key = subscriber.topic_key("beta");
         subscriber.subscribe(key);
         return key;
       },
       "beta"},
      {"the empty name", [&] { subscriber.subscribe(""); return subscriber.topic_key(""); }, ""},
      // The name cache is the connection's own.
      {"named by the publisher only",
       [&] {
         const TopicKey key = publisher.topic_key("gamma");
         subscriber.subscribe(key);
         return key;
       },
       std::nullopt},
      {"a raw key nobody named", [&] { subscriber.subscribe(TopicKey{4242}); return TopicKey{4242}; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TopicKey key = c.subscribe();
    subscriber.sync("probe", reply_deadline);
    publisher.publish(key, std::string_view("x"));
    const auto delivery = subscriber.receive(reply_deadline);
    ASSERT_TRUE(delivery) << "nothing delivered";
    EXPECT_EQ(delivery->key, key);
    EXPECT_EQ(delivery->topic, c.topic);
  }
}

TEST(ClientNames, ANameIsAskedForOncePerConnection) {
  LiveServer server;
  auto first = server.connect();
  auto second = server.connect();

  // Everything that takes a name, over and over, on two connections.
  const TopicKey key = first.topic_key("cached");
  EXPECT_EQ(first.topic_key("cached"), key);
  first.subscribe("cached");
  first.publish("cached", "x");
  first.unsubscribe("cached");
  EXPECT_EQ(second.topic_key("cached"), key);
  second.publish("cached", "y");

  // The server logs every request for a name, known or not, and handles a
  // connection's messages in order: once a later request is logged, every
  // one sent before it by the same connection has been.
  first.sync("marker", reply_deadline);
  second.sync("marker", reply_deadline);
  ASSERT_TRUE(server.process().wait_for_lines("Registered topic 'marker'", 2, reply_deadline));
  EXPECT_EQ(server.count_messages("Registered topic 'cached' with key " + std::to_string(key)), 2u)
      << "one request per connection";
}

}  // namespace
}  // namespace korvane::test::api
