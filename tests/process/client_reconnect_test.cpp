// Reconnection: a server stopped and started again on the same port under
// a subscriber and a publisher. Both come back without application code,
// names are resolved again (the new server gives "news" another key),
// publications held meanwhile leave in order, and a full buffer refuses.

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "client_api_fixture.h"
#include "protocol/encode.h"
#include "protocol/text.h"
#include "protocol/wire.h"
#include "support/ports.h"

namespace korvane::test::api {
namespace {

using korvane::ConnectionState;
using korvane::ConnectOptions;
using korvane::ErrorKind;

ServerProcess::Environment on_port(std::uint16_t port, bool debug = false) {
  ServerProcess::Environment env{{"KORVANE_PORT", std::to_string(port)}};
  env["QUILL_LOG_LEVEL"] = debug ? std::optional<std::string>("debug") : std::nullopt;
  return env;
}

ConnectOptions reconnecting(std::uint16_t port, StateLog& states) {
  ConnectOptions options;
  options.port = port;
  options.timeout = reply_deadline;
  options.reconnect = true;
  // Retried often, so the test does not wait on the backoff.
  options.reconnect_delay = 50ms;
  options.reconnect_delay_max = 200ms;
  options.on_state = states.handler();
  return options;
}

void stop(std::optional<LiveServer>& server) {
  server->process().signal(SIGKILL);
  ASSERT_TRUE(server->process().wait_exit(reply_deadline).signal);
  server.reset();
}

// The server's text of a client's publish of `payload` on `key`, as it
// logs it at Debug.
std::string publish_text(TopicKey key, const std::string& payload) {
  Bytes buffer;
  const auto message = encode_message(
      buffer, client_header(MessageType::publish, key),
      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  return to_string(view_message(message.data(), message.size()));
}

TEST(ClientReconnect, ASubscriberAndAPublisherComeBackAfterARestart) {
  const std::uint16_t port = free_udp_port();
  std::optional<LiveServer> server;
  server.emplace(on_port(port));
  {
    // "news" becomes key 3 on this server; on the next it is asked for first.
    auto other = server->connect();
    other.topic_key("a");
    other.topic_key("b");
  }
  StateLog subscriber_states;
  StateLog publisher_states;
  auto subscriber = Connection::connect(reconnecting(port, subscriber_states));
  subscriber.subscribe("news");
  subscriber.sync();
  auto publisher = Connection::connect(reconnecting(port, publisher_states));
  const TopicKey old_key = publisher.topic_key("news");
  ASSERT_EQ(old_key, 3u);
  publisher.publish(old_key, "before");
  const auto before = subscriber.receive(reply_deadline);
  ASSERT_TRUE(before);
  EXPECT_EQ(text_of(before->payload), "before");

  stop(server);
  ASSERT_TRUE(subscriber_states.wait_for(ConnectionState::lost));
  ASSERT_TRUE(publisher_states.wait_for(ConnectionState::lost));
  EXPECT_FALSE(subscriber.connected());
  EXPECT_FALSE(publisher.connected());
  // Held, by key and by name, until there is a server again.
  const std::vector<std::string> held = {"held 1", "held 2", "held 3"};
  publisher.publish(old_key, held[0]);
  publisher.publish("news", held[1]);
  publisher.publish(old_key, held[2]);
  EXPECT_EQ(failure_of([&] { publisher.sync(); })->kind, ErrorKind::lost);

  server.emplace(on_port(port, true));
  ASSERT_TRUE(subscriber_states.wait_for(ConnectionState::reconnected));
  ASSERT_TRUE(publisher_states.wait_for(ConnectionState::reconnected));
  EXPECT_TRUE(subscriber.connected());
  EXPECT_TRUE(publisher.connected());
  const TopicKey new_key = publisher.topic_key("news");
  EXPECT_NE(new_key, old_key);
  EXPECT_EQ(subscriber.topic_key("news"), new_key);

  // The held publications left in order, on the new key. (Whether the
  // subscriber was back on the new server before them is a race between
  // the two clients, so they are looked for in the server's log.)
  std::vector<std::size_t> at;
  ASSERT_TRUE(server->process().wait_for_line(publish_text(new_key, held[2])));
  const auto messages = server->process().messages();
  for (const std::string& payload : held) {
    const auto it = std::find_if(messages.begin(), messages.end(), [&](const std::string& line) {
      return line.find(publish_text(new_key, payload)) != std::string::npos;
    });
    ASSERT_NE(it, messages.end()) << payload;
    at.push_back(static_cast<std::size_t>(it - messages.begin()));
  }
  EXPECT_LT(at[0], at[1]);
  EXPECT_LT(at[1], at[2]);

  // Deliveries resume, with the current key and the name.
  subscriber.sync();
  publisher.publish("news", "after");
  std::optional<Delivery> after;
  while ((after = subscriber.receive(reply_deadline)) && text_of(after->payload) != "after") {
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(after->key, new_key);
  EXPECT_EQ(after->topic, "news");

  const std::vector<ConnectionState> expected = {ConnectionState::connected, ConnectionState::lost,
                                                 ConnectionState::reconnected};
  EXPECT_EQ(subscriber_states.states(), expected);
  EXPECT_EQ(publisher_states.states(), expected);
  EXPECT_NO_THROW(publisher.disconnect());
  EXPECT_NO_THROW(subscriber.disconnect());
}

TEST(ClientReconnect, APublishPastAFullBufferFailsAsLost) {
  const std::uint16_t port = free_udp_port();
  std::optional<LiveServer> server;
  server.emplace(on_port(port));
  StateLog states;
  auto options = reconnecting(port, states);
  options.reconnect_buffer = 4096;
  const ReportedCloses reported;
  {
    auto publisher = Connection::connect(options);
    const TopicKey key = publisher.topic_key("news");
    stop(server);
    ASSERT_TRUE(states.wait_for(ConnectionState::lost));
    const std::string payload(1000, 'x');
    // Four messages of 1,016 bytes fit in 4,096; the fifth does not.
    for (int i = 0; i < 4; ++i) ASSERT_NO_THROW(publisher.publish(key, payload));
    const auto failure = failure_of([&] { publisher.publish(key, payload); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, ErrorKind::lost);
    EXPECT_EQ(failure->message, "cannot publish 1000 bytes to 127.0.0.1:" + std::to_string(port) +
                                    ": the connection is lost and reconnecting, and its buffer holds 4064 bytes "
                                    "of at most 4096 bytes");
  }
  // Closed without a server: what was held is never sent, and it is said.
  EXPECT_EQ(reported.messages(),
            std::vector<std::string>{"connection to 127.0.0.1:" + std::to_string(port) +
                                     " lost and not reconnected: 4064 bytes of publications held meanwhile were "
                                     "never sent"});
}

// What the loss dropped is said (by the state handler, and by
// unacknowledged() while reconnecting) and then belongs to that loss: once
// reconnected, unacknowledged() counts the new connection's bytes alone,
// and a flush brings it to zero.
TEST(ClientReconnect, WhatALossDroppedIsNotCountedOnceReconnected) {
  const std::uint16_t port = free_udp_port();
  std::optional<LiveServer> server;
  server.emplace(on_port(port));
  StateLog states;
  auto options = reconnecting(port, states);
  options.liveness = 1000ms;
  auto publisher = Connection::connect(options);
  const TopicKey key = publisher.topic_key("news");
  stop(server);
  // Sent before the loss is known (its bound is 1 s): in flight, then dropped.
  ASSERT_TRUE(publisher.connected());
  for (int i = 0; i < 3; ++i) publisher.publish(key, "in flight");
  ASSERT_TRUE(states.wait_for(ConnectionState::lost));
  const std::size_t dropped = publisher.unacknowledged();
  EXPECT_GE(dropped, 3 * (16 + std::string("in flight").size()));
  EXPECT_NE(states.details().back().find("sent and never acknowledged"), std::string::npos)
      << states.details().back();

  server.emplace(on_port(port));
  ASSERT_TRUE(states.wait_for(ConnectionState::reconnected));
  publisher.publish("news", "after");
  publisher.flush();
  EXPECT_EQ(publisher.unacknowledged(), 0u);
  EXPECT_NO_THROW(publisher.disconnect());
}

// A delivery that arrived before the loss and is taken after the
// reconnection carries the key its name has now, and its name.
TEST(ClientReconnect, DeliveriesWaitingAtTheLossKeepTheirName) {
  const std::uint16_t port = free_udp_port();
  std::optional<LiveServer> server;
  server.emplace(on_port(port));
  {
    // "news" becomes key 3 on this server; on the next, key 1.
    auto other = server->connect();
    other.topic_key("a");
    other.topic_key("b");
  }
  StateLog states;
  auto subscriber = Connection::connect(reconnecting(port, states));
  subscriber.subscribe("news");
  subscriber.sync();
  {
    auto publisher = server->connect();
    publisher.publish("news", "waiting");
    publisher.sync();
  }
  const auto until = std::chrono::steady_clock::now() + reply_deadline;
  while (subscriber.pending() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(subscriber.pending(), 1u);

  stop(server);
  ASSERT_TRUE(states.wait_for(ConnectionState::lost));
  server.emplace(on_port(port));
  ASSERT_TRUE(states.wait_for(ConnectionState::reconnected));
  const TopicKey new_key = subscriber.topic_key("news");
  ASSERT_EQ(new_key, 1u);
  const auto delivery = subscriber.receive(korvane::Timeout{0});
  ASSERT_TRUE(delivery);
  EXPECT_EQ(text_of(delivery->payload), "waiting");
  EXPECT_EQ(delivery->topic, "news");
  EXPECT_EQ(delivery->key, new_key);
}

}  // namespace
}  // namespace korvane::test::api
