/*
 * Exercises a bounded queue that passes values between threads and can be closed. The tests cover
 * order and capacity, what closing does to queued values and blocked callers, waits ended by a
 * Context, and the direct handover at capacity zero. Threads write their results into locals of
 * the test, so those tests join before checking them.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace std::chrono_literals;
using velmo::base::Channel;
using velmo::base::Context;

TEST(Channel, KeepsOrderAndRefusesWhenFull) {
  Channel<std::string> ch(2);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.TryReceive(), "a");
  EXPECT_TRUE(ch.TrySend("c"));
  EXPECT_EQ(ch.Receive(), "b");
  EXPECT_EQ(ch.Receive(), "c");
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, CloseDrainsThenEnds) {
  Channel<int> ch(3);
  ASSERT_TRUE(ch.TrySend(1));
  ch.Close();
  // Refused because the channel is closed, not full: one of three slots is in use.
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_FALSE(ch.Send(2));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  // Both results start with the opposite of what is expected, so an untouched variable fails the
  // test.
  std::optional<int> received = 42;
  bool sent = true;
  std::jthread receiver([&] { received = empty.Receive(); });
  std::jthread sender([&] { sent = full.Send(1); });
  // Gives both threads time to block; the expected results are the same if Close runs first.
  std::this_thread::sleep_for(20ms);
  empty.Close();
  full.Close();
  receiver.join();
  sender.join();
  EXPECT_EQ(received, std::nullopt);
  EXPECT_FALSE(sent);
}

TEST(Channel, BlockedSendProceedsWhenRoomAppears) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  // Whether this send waits or finds the slot already free, 1 comes out before 2.
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(2)); });
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
}

TEST(Channel, CancelAndDeadlineEndTheWait) {
  Channel<int> ch(1);
  auto cancelled = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancelled->Cancel();
  });
  EXPECT_EQ(ch.Receive(cancelled), std::nullopt);

  EXPECT_EQ(ch.Receive(Context::WithTimeout(Context::Background(), 20ms)), std::nullopt);
  // Fills the only slot, so the next send has to wait until its deadline.
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.Send(2, Context::WithTimeout(Context::Background(), 20ms)));
  // A queued value is still handed out to a scope that has ended.
  EXPECT_EQ(ch.Receive(cancelled), 1);
}

TEST(Channel, ZeroCapacityHandsOverOnlyToAWaitingReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waits
  std::optional<int> got;
  std::jthread receiver([&] { got = ch.Receive(); });
  // Blocks until the receiver is waiting, then hands the value over.
  EXPECT_TRUE(ch.Send(7));
  receiver.join();
  EXPECT_EQ(got, 7);
  // The receiver has finished, so a send that cannot wait is refused again.
  EXPECT_FALSE(ch.TrySend(8));
}
