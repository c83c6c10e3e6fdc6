// SIGINT in the middle of heavy fan-out, with debug logging so that every
// publication makes seven lines and the log backs up: the server still
// exits 0, and every line it logged is written whole, the shutdown line
// last.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "support/clients.h"
#include "support/log_line.h"
#include "support/server_process.h"
#include "client/raw_access.h"

namespace korvane::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr TopicKey topic = 5;
constexpr std::size_t subscribers = 6;
constexpr std::size_t payload_size = 200;

// The sequence number first (little-endian), then filler.
Bytes payload_of(std::uint64_t sequence) {
  Bytes payload(payload_size, static_cast<std::uint8_t>(sequence));
  std::memcpy(payload.data(), &sequence, 8);
  return payload;
}

std::uint64_t sequence_of(const Bytes& payload) {
  std::uint64_t sequence = 0;
  std::memcpy(&sequence, payload.data(), 8);
  return sequence;
}

// The first payload byte of a "Received message…" line of a publication
// from client 1, as the sequence number, or nothing for any other line.
std::optional<std::uint64_t> received_publication(const std::string& message) {
  const std::string head =
      "Received message from client 1: Message { Header { version: v1, origin: client, type: publish, topic_key: " +
      std::to_string(topic) + " }, Payload { ";
  if (message.rfind(head, 0) != 0) return std::nullopt;
  std::uint64_t sequence = 0;
  for (int i = 7; i >= 0; --i) {
    const std::size_t at = head.size() + 5 * static_cast<std::size_t>(i);
    sequence = (sequence << 8) | std::stoul(message.substr(at + 2, 2), nullptr, 16);
  }
  return sequence;
}

TEST(ShutdownUnderLoad, InterruptDuringFanOutWritesEveryLineAndExitsZero) {
  ServerProcess server(ServerProcess::Environment{{"QUILL_LOG_LEVEL", "debug"}});
  ASSERT_TRUE(server.wait_until_serving(deadline)) << server.err();
  Connection publisher = connect_to(server.port());
  publisher.sync("probe", deadline);
  std::vector<Connection> receivers;
  for (std::size_t i = 0; i < subscribers; ++i) {
    receivers.push_back(connect_to(server.port()));
    receivers.back().subscribe(topic);
    receivers.back().sync("probe", deadline);
  }
  // Client ids 1 (the publisher) to 7, in connect order.
  ASSERT_TRUE(server.wait_for_line("Client 7 subscribed to topic key 5", deadline));
  const std::size_t lines_before = server.lines().size();

  // From here on the server's output is not read until after the signal:
  // the pipe fills, the logging backend waits on it, and the lines of the
  // fan-out pile up in the server's queue.
  std::uint64_t published = 0;
  std::size_t delivered = 0;
  std::uint64_t last_delivered = 0;
  const auto receive_all = [&] {
    for (Connection& r : receivers) {
      while (const auto delivery = r.receive(none)) {
        ++delivered;
        last_delivered = std::max(last_delivered, sequence_of(delivery->payload));
      }
    }
  };
  const auto give_up = Clock::now() + 60s;
  while (delivered < 3000 * subscribers && Clock::now() < give_up) {
    for (int i = 0; i < 50; ++i) publisher.publish(topic, payload_of(published++));
    receive_raw(publisher, none);  // services the publisher's host
    receive_all();
  }
  ASSERT_GE(delivered, 3000 * subscribers) << "the fan-out did not get going";
  // Mid-stream: more publications are on their way as the signal lands.
  for (int i = 0; i < 50; ++i) publisher.publish(topic, payload_of(published++));
  server.signal(SIGINT);
  for (int i = 0; i < 50; ++i) publisher.publish(topic, payload_of(published++));

  const ExitStatus status = server.wait_exit(60s);
  ASSERT_EQ(status.code, 0) << "standard error: " << server.err();
  receive_all();  // what reached the clients was handled, so it was logged
  abandon(publisher);
  for (Connection& r : receivers) abandon(r);

  const std::string out = server.out();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n') << "the last line is cut";
  const std::vector<std::string> lines = server.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(message_of(lines.back()), "Server shutting down");

  // Each publication the server took: its received line, then one
  // forwarded line per subscriber in connect order, with nothing lost in
  // between and nothing left out before the shutdown line.
  std::uint64_t logged = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto fields = parse_log_line(lines[i]);
    ASSERT_TRUE(fields) << "line " << i + 1 << ": " << lines[i];
    const auto sequence = received_publication(fields->message);
    if (!sequence) continue;
    ASSERT_EQ(*sequence, logged) << "line " << i + 1 << ": publications are missing from the log";
    ASSERT_TRUE(lines[i].ends_with(" } }")) << "line " << i + 1 << " is cut";
    for (std::size_t s = 0; s < subscribers; ++s) {
      ASSERT_LT(i + 1 + s, lines.size()) << "the log ends inside a fan-out";
      EXPECT_EQ(message_of(lines[i + 1 + s]), "Forwarded message from client 1 to client " + std::to_string(s + 2) +
                                                  " for topic key " + std::to_string(topic))
          << "line " << i + 2 + s;
    }
    ++logged;
  }
  EXPECT_GT(logged, last_delivered) << "a publication that reached a subscriber is not in the log";
  EXPECT_LE(logged, published);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return message_of(l) == "Server shutting down"; }),
            1);
  std::printf("shutdown under load: %llu publications sent, %llu logged, %zu deliveries seen, %zu log lines "
              "(%zu of them written after the load began)\n",
              static_cast<unsigned long long>(published), static_cast<unsigned long long>(logged), delivered,
              lines.size(), lines.size() - lines_before);
}

}  // namespace
}  // namespace korvane::test
