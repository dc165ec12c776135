/*
 * Checks how the end of a Context, by cancel or by deadline, spreads down a chain of parents and
 * children and wakes those waiting on it. Done covers both kinds of end, while Cancelled stays
 * false after a mere timeout.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velmo::base::Context;

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  auto grandchild = Context::WithTimeout(child, 1h);
  std::atomic<int> fired = 0;
  grandchild->OnDone([&] { ++fired; });
  parent->Cancel();
  // A repeated cancel must not run the callbacks again, so fired stays at 1.
  parent->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Cancelled());
  EXPECT_EQ(fired, 1);
  // Registering after the end runs at once.
  grandchild->OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  auto outer = Context::WithTimeout(Context::Background(), 50ms);
  auto inner = Context::WithTimeout(outer, 1h);
  // Guards the dereferences below, since a context may have no deadline.
  ASSERT_TRUE(inner->Deadline());
  EXPECT_EQ(*inner->Deadline(), *outer->Deadline());
  EXPECT_FALSE(inner->Done());
  EXPECT_TRUE(inner->WaitFor(5s));  // ends at the outer deadline, not after 5 s
  EXPECT_FALSE(inner->Cancelled());
}

TEST(Context, NonPositiveTimeoutIsDoneAtOnce) {
  EXPECT_TRUE(Context::WithTimeout(Context::Background(), 0s)->Done());
  EXPECT_TRUE(Context::WithTimeout(Context::Background(), -1s)->Done());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  // A null parent is accepted and makes a root context.
  auto ctx = Context::WithCancel(nullptr);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  // This context has no deadline, so only the other thread's Cancel can end the wait.
  ctx->Wait();
  EXPECT_TRUE(ctx->Done());
}

TEST(Context, ChildDestroyedBeforeParentUnhooks) {
  // The inner block ends the child's scope while the parent is still live.
  auto parent = Context::WithCancel(nullptr);
  { auto child = Context::WithCancel(parent); }
  parent->Cancel();  // must not touch the destroyed child
  SUCCEED();
}
