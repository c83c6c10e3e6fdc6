// A connection inside someone else's event loop: its socket wakes an epoll
// wait when a publication arrives, and process() and poll() never wait.

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "client_api_fixture.h"

namespace korvane::test::api {
namespace {

// An epoll instance watching one descriptor for reading.
class Epoll {
 public:
  explicit Epoll(int fd) : fd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("epoll_create1 failed");
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = fd;
    if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &interest) != 0) throw std::runtime_error("epoll_ctl failed");
  }
  ~Epoll() { close(fd_); }
  Epoll(const Epoll&) = delete;
  Epoll& operator=(const Epoll&) = delete;

  // Whether the descriptor became readable within `timeout`.
  bool wait(std::chrono::milliseconds timeout) {
    epoll_event ready{};
    return epoll_wait(fd_, &ready, 1, static_cast<int>(std::max(timeout.count(), 0L))) == 1;
  }

 private:
  int fd_;
};

// Times this thread has gone to sleep of its own accord: what a call that
// waits does, and a call that never waits never does.
long voluntary_context_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

TEST(ClientEventLoop, EpollWakesWhenAPublicationArrives) {
  LiveServer server;
  auto subscriber = server.connect();
  auto publisher = server.connect();
  subscriber.subscribe("news");
  subscriber.sync();
  Epoll epoll(subscriber.native_handle());

  publisher.publish("news", "wake up");
  // The subscriber is serviced only when epoll reports its socket readable,
  // so a publication that did not wake the wait would never be read. Other
  // traffic (ENet's pings) may wake it first.
  const auto until = std::chrono::steady_clock::now() + reply_deadline;
  std::optional<Delivery> delivery;
  while (!delivery) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    ASSERT_TRUE(epoll.wait(left)) << "the socket never became readable";
    if (subscriber.process() > 0) {
      EXPECT_EQ(subscriber.pending(), 1u);
      delivery = subscriber.poll();
    }
  }
  EXPECT_EQ(delivery->topic, "news");
  EXPECT_EQ(text_of(delivery->payload), "wake up");
  EXPECT_EQ(subscriber.pending(), 0u);
}

TEST(ClientEventLoop, ProcessAndPollNeverWait) {
  LiveServer server;
  auto connection = server.connect();
  connection.subscribe("quiet");
  connection.sync();
  // Once, so that the code and data they touch are in place.
  connection.process();
  connection.poll();

  const long before = voluntary_context_switches();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(connection.process(), 0u);
    EXPECT_FALSE(connection.poll());
  }
  // A call that waited would give up the processor each time; a stray page
  // fault may do so once or twice.
  EXPECT_LT(voluntary_context_switches() - before, 10) << "process() or poll() waited";
}

TEST(ClientEventLoop, TheSocketIsTheConnectionsForItsWholeLife) {
  LiveServer server;
  auto connection = server.connect();
  const int handle = connection.native_handle();
  ASSERT_GE(handle, 0);
  connection.disconnect();
  EXPECT_EQ(connection.native_handle(), handle);
  EXPECT_EQ(error_of([&] { connection.process(); }), "not connected to " + server.address());

  Connection moved = std::move(connection);
  EXPECT_EQ(moved.native_handle(), handle);
  EXPECT_EQ(error_of([&] { static_cast<void>(connection.native_handle()); }),
            "not connected: the connection was moved from");
}

}  // namespace
}  // namespace korvane::test::api
