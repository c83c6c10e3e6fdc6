// The bridge's hand-over from the NATS library's threads to the main
// thread: order kept, no wake-up lost, the byte limit held.

#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <thread>
#include <vector>

#include "bridge/handover.h"

namespace korvane::bridge {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Handover, WakesOnlyAConsumerThatSaidItWouldSleep) {
  Handover<int> handover(1000);
  handover.push(1, 0);
  EXPECT_FALSE(readable(handover.fd()));
  // Items wait: no sleeping.
  EXPECT_FALSE(handover.arm());
  std::vector<int> batch;
  handover.take(batch);
  EXPECT_EQ(batch, std::vector<int>{1});

  EXPECT_TRUE(handover.arm());
  EXPECT_FALSE(readable(handover.fd()));
  handover.push(2, 0);
  EXPECT_TRUE(readable(handover.fd()));
  handover.push(3, 0);
  handover.take(batch);
  EXPECT_EQ(batch, (std::vector<int>{2, 3}));
  EXPECT_FALSE(readable(handover.fd()));
}

// The main thread takes while a library thread is between its push()'s
// lock and its return: the wake-up that push() gives must go with the item
// taken, or the main thread's next wait returns at once with nothing to
// take, for ever.
TEST(Handover, LeavesNoWakeUpBehindATakeThatInterruptsAPush) {
  using Interrupted = Handover<int, std::function<void()>>;
  Interrupted* self = nullptr;
  bool interrupt = true;
  std::vector<int> taken_inside;
  Interrupted handover(1000, [&] {
    if (interrupt) self->take(taken_inside);
  });
  self = &handover;

  ASSERT_TRUE(handover.arm());
  handover.push(1, 0);
  EXPECT_EQ(taken_inside, std::vector<int>{1});
  EXPECT_FALSE(readable(handover.fd())) << "a wake-up is left with nothing queued";

  // The next round sleeps and wakes as it should.
  interrupt = false;
  ASSERT_TRUE(handover.arm());
  EXPECT_FALSE(readable(handover.fd()));
  handover.push(2, 0);
  EXPECT_TRUE(readable(handover.fd()));
  std::vector<int> batch;
  handover.take(batch);
  EXPECT_EQ(batch, std::vector<int>{2});
  EXPECT_FALSE(readable(handover.fd()));
}

TEST(Handover, LosesNoWakeUpAndKeepsOrderAcrossThreads) {
  Handover<int> handover(1000);
  constexpr int count = 100'000;
  std::thread producer([&] {
    for (int i = 0; i < count; ++i) handover.push(i, 0);
  });
  std::vector<int> taken;
  std::vector<int> batch;
  while (static_cast<int>(taken.size()) < count) {
    handover.take(batch);
    taken.insert(taken.end(), batch.begin(), batch.end());
    if (!batch.empty() || !handover.arm()) continue;
    pollfd p{handover.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "no wake-up with " << taken.size() << " taken";
  }
  producer.join();
  for (int i = 0; i < count; ++i) ASSERT_EQ(taken[static_cast<std::size_t>(i)], i);
  handover.take(batch);
  EXPECT_TRUE(batch.empty());
}

TEST(Handover, RefusesWhatWouldPassItsLimitButNotWeightlessItems) {
  Handover<int> handover(100);
  EXPECT_TRUE(handover.push(1, 60));
  EXPECT_FALSE(handover.push(2, 41));
  EXPECT_TRUE(handover.push(3, 40));
  EXPECT_TRUE(handover.push(4, 0));
  std::vector<int> batch;
  handover.take(batch);
  EXPECT_EQ(batch, (std::vector<int>{1, 3, 4}));
  // What was taken is on its way on (into the Korvane side) and holds its
  // room until the consumer says how much of it still is.
  EXPECT_FALSE(handover.push(5, 1));
  handover.reserve(50);
  EXPECT_FALSE(handover.push(5, 51));
  EXPECT_TRUE(handover.push(5, 50));
  handover.take(batch);
  handover.reserve(0);
  EXPECT_TRUE(handover.push(6, 100));
}

}  // namespace
}  // namespace korvane::bridge
