// One client's subscription set on its own: the bound on its keys, and when
// a refusal is to be reported.

#include <gtest/gtest.h>

#include <vector>

#include "server/subscription_set.h"

namespace korvane::test {
namespace {

using Added = SubscriptionSet::Added;

TEST(SubscriptionSetTest, RefusesNewKeysPastTheBoundAndReportsOncePerFill) {
  SubscriptionSet set(2);
  struct Step {
    enum { add, remove } op;
    TopicKey key;
    Added expected;  // for add
  };
  const std::vector<Step> steps{
      {Step::add, 1, Added::added},
      {Step::add, 2, Added::added},
      {Step::add, 2, Added::added},            // held already: never refused
      {Step::add, 3, Added::refused},          // first refusal: reported
      {Step::add, 4, Added::refused_quietly},  // later ones are not
      {Step::remove, 9, {}},                   // not held: makes no room
      {Step::add, 4, Added::refused_quietly},
      {Step::remove, 1, {}},                   // room again
      {Step::add, 3, Added::added},
      {Step::add, 4, Added::refused},          // full again: reported again
      {Step::add, 1, Added::refused_quietly},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.op == Step::add) {
      EXPECT_EQ(set.add(step.key), step.expected) << "step " << i;
    } else {
      set.remove(step.key);
    }
  }
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(2));
  EXPECT_TRUE(set.contains(3));
  EXPECT_FALSE(set.contains(4));
}

}  // namespace
}  // namespace korvane::test
