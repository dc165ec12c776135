// Late calls: an action runs once its time has come unless withdrawn first, and never after
// the thread is stopped.
#include "http/late_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace velmo::http {
namespace {

using namespace std::chrono_literals;

TEST(LateCallsTest, AnActionRunsOnceItsTimeHasComeUnlessWithdrawn) {
  LateCalls late(20ms);
  for (int round = 0; round < 3; ++round) {  // the second and third find the thread asleep
    SCOPED_TRACE(round);
    std::atomic<int> withdrawn_ran{0};
    std::promise<std::chrono::steady_clock::time_point> kept;
    const auto added = std::chrono::steady_clock::now();
    const uint64_t gone = late.Add([&] { ++withdrawn_ran; });
    late.Add([&] { kept.set_value(std::chrono::steady_clock::now()); });
    late.Withdraw(gone);
    auto ran = kept.get_future();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    EXPECT_GE(ran.get() - added, 20ms);
    EXPECT_EQ(withdrawn_ran.load(), 0);
    std::this_thread::sleep_for(round == 0 ? 0ms : 100ms);  // long enough to fall asleep
  }
}

TEST(LateCallsTest, NothingRunsOnceStopped) {
  std::atomic<int> ran{0};
  {
    LateCalls late(10ms);
    late.Add([&] { ++ran; });
    late.Stop();
    EXPECT_EQ(late.Add([&] { ++ran; }), 0u);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace velmo::http
