// Background servicing: a connection that looks after itself. It stays
// connected and receives while the application calls nothing, takes calls
// from many threads at once, runs handlers on its service thread, and
// sleeps when idle.

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_api_fixture.h"

namespace korvane::test::api {
namespace {

using korvane::ConnectOptions;

Connection connect_in_background(LiveServer& server) {
  ConnectOptions options;
  options.port = server.process().port();
  options.timeout = reply_deadline;
  options.background = true;
  return Connection::connect(options);
}

std::chrono::milliseconds process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds{now.tv_sec} +
                                                               std::chrono::nanoseconds{now.tv_nsec});
}

TEST(ClientBackground, AConnectionLeftAloneStaysConnectedAndReceives) {
  LiveServer server;
  auto subscriber = connect_in_background(server);
  subscriber.subscribe("news");
  subscriber.sync();
  // Two connections serviced by nobody, one after the other, each dropped
  // by the server once it gives up on its pings (about 5 s each): the
  // background connection is left alone all that time.
  for (int round = 2; round <= 3; ++round) {
    auto unserviced = server.connect();
    ASSERT_TRUE(server.process().wait_for_message("Client " + std::to_string(round) + " disconnected", 1, 60s))
        << "the server kept an unserviced client";
  }
  EXPECT_TRUE(subscriber.connected());
  auto publisher = server.connect();
  publisher.publish("news", "still here");
  const auto delivery = subscriber.receive(reply_deadline);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(text_of(delivery->payload), "still here");
  EXPECT_EQ(server.count_messages("Client 1 disconnected"), 0u);
}

TEST(ClientBackground, FourThreadsPublishThroughOneConnectionInOrder) {
  LiveServer server;
  auto subscriber = connect_in_background(server);
  subscriber.subscribe("sequence");
  subscriber.sync();
  auto publisher = connect_in_background(server);
  const TopicKey key = publisher.topic_key("sequence");
  constexpr int threads = 4;
  constexpr int each = 10'000;
  std::vector<std::thread> publishers;
  for (int t = 0; t < threads; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) publisher.publish(key, std::to_string(t) + ":" + std::to_string(i));
    });
  }
  std::map<int, int> next;  // per thread, the sequence number expected next
  int received = 0;
  int out_of_order = 0;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (received < threads * each && std::chrono::steady_clock::now() < until) {
    const auto delivery = subscriber.receive(100ms);
    if (!delivery) continue;
    const std::string text = text_of(delivery->payload);
    const auto colon = text.find(':');
    const int t = std::stoi(text.substr(0, colon));
    const int i = std::stoi(text.substr(colon + 1));
    if (i != next[t]) ++out_of_order;
    next[t] = i + 1;
    ++received;
  }
  for (auto& thread : publishers) thread.join();
  EXPECT_EQ(received, threads * each);
  EXPECT_EQ(out_of_order, 0);
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], each) << "thread " << t;
  publisher.disconnect();
  // A marker: nothing else arrived.
  EXPECT_FALSE(subscriber.receive(korvane::Timeout{0}));
}

TEST(ClientBackground, HandlersRunOnTheServiceThreadAndMayCallTheConnection) {
  LiveServer server;
  auto subscriber = connect_in_background(server);
  auto watcher = server.connect();
  watcher.subscribe("echo");
  watcher.sync();
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::thread::id> handler_threads;
  int handled = 0;
  subscriber.subscribe("news", [&](const Delivery& delivery) {
    // Calls the connection from its own service thread.
    subscriber.publish("echo", delivery.payload);
    const std::lock_guard lock(mutex);
    handler_threads.insert(std::this_thread::get_id());
    ++handled;
    changed.notify_all();
  });
  subscriber.sync();
  auto publisher = server.connect();
  constexpr int count = 100;
  for (int i = 0; i < count; ++i) publisher.publish("news", "m" + std::to_string(i));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, reply_deadline, [&] { return handled == count; }));
  }
  EXPECT_EQ(handler_threads.size(), 1u);
  EXPECT_EQ(handler_threads.count(std::this_thread::get_id()), 0u);
  // Handed to the handler, not to the queue.
  EXPECT_FALSE(subscriber.receive(korvane::Timeout{0}));
  EXPECT_EQ(receive_count(watcher, count), static_cast<std::size_t>(count));

  // A connection serviced by its caller has no thread to run them on.
  auto pulled = server.connect();
  const auto failure = failure_of([&] { pulled.subscribe("news", [](const Delivery&) {}); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, korvane::ErrorKind::invalid_argument);
}

TEST(ClientBackground, AnIdleConnectionUsesNoMeasurableCpu) {
  LiveServer server;
  auto connection = connect_in_background(server);
  connection.subscribe("news");
  connection.sync();
  const auto before = process_cpu_time();
  // The period measured, not a wait for anything: the process does
  // nothing else meanwhile.
  std::this_thread::sleep_for(3s);
  const auto used = process_cpu_time() - before;
  // Busy polling would use the whole 3 s; a few wake-ups a second use a
  // few milliseconds. Generous, for a loaded machine and a sanitized build.
  EXPECT_LT(used, 150ms) << used.count() << " ms of CPU over 3 s";
  EXPECT_TRUE(connection.connected());
}

// Closing from one thread while others wait in calls on the connection:
// once the service thread is stopped, a waiting call must not take over
// the host and hold the connection for the rest of its own timeout, and
// two closes at once must not both join the thread.
TEST(ClientBackground, ADisconnectEndsTheWaitsOfOtherThreadsAtOnce) {
  LiveServer server;
  constexpr int waiters = 3;
  for (int round = 0; round < 5; ++round) {
    auto connection = connect_in_background(server);
    connection.subscribe("news");
    connection.sync();
    std::vector<std::future<std::optional<Failure>>> outcomes;
    std::latch started(waiters);
    for (int i = 0; i < waiters; ++i) {
      outcomes.push_back(std::async(std::launch::async, [&] {
        started.count_down();
        return failure_of([&] { connection.receive(60s); });
      }));
    }
    started.wait();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(connection.disconnect());
    // Far inside the receivers' 60 s: the close rule's 2 s and a margin.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "round " << round;
    for (auto& outcome : outcomes) {
      ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "a receive outlived the disconnect";
      const auto failure = outcome.get();
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->kind, korvane::ErrorKind::closed) << failure->message;
    }
  }
}

TEST(ClientBackground, TwoThreadsMayDisconnectAtOnce) {
  LiveServer server;
  for (int round = 0; round < 10; ++round) {
    auto connection = connect_in_background(server);
    std::latch start(2);
    auto close = [&] {
      start.arrive_and_wait();
      connection.disconnect();
    };
    auto other = std::async(std::launch::async, close);
    EXPECT_NO_THROW(close());
    EXPECT_NO_THROW(other.get());
    EXPECT_FALSE(connection.connected());
  }
}

}  // namespace
}  // namespace korvane::test::api
