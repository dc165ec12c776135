// The line accepted sockets wait in for their owner's check: jobs run in order on one thread,
// the caller is told when the line is full and called back once there is room again, and a stop
// drops what still waits without running it.
#include "http/owner_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo::http {
namespace {

using namespace std::chrono_literals;

TEST(OwnerGateTest, AFullLineIsReportedAndReopenedOnce) {
  std::atomic<int> rooms{0};
  OwnerGate gate(3, [&] { ++rooms; });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_running;
  std::mutex mu;
  std::vector<int> order;
  auto job = [&](int n) {
    return [&, n] {
      if (n == 0) {
        first_running.set_value();
        released.wait();
      }
      std::lock_guard lock(mu);
      order.push_back(n);
    };
  };
  EXPECT_EQ(gate.Offer(job(0)), OwnerGate::Offered::kTaken);
  first_running.get_future().wait();  // taken off the line: it holds no place there
  EXPECT_EQ(gate.Offer(job(1)), OwnerGate::Offered::kTaken);
  EXPECT_EQ(gate.Offer(job(2)), OwnerGate::Offered::kTaken);
  EXPECT_EQ(gate.Offer(job(3)), OwnerGate::Offered::kTakenNowFull);
  EXPECT_EQ(rooms.load(), 0);
  release.set_value();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (order.size() == 4) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(rooms.load(), 1) << "told once that the full line has room";
}

TEST(OwnerGateTest, StopDropsWaitingJobsUnrunAndRefusesNewOnes) {
  OwnerGate gate(64, nullptr);
  std::promise<void> first_running;
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);  // stands for the socket a job holds
  gate.Offer([&] {
    first_running.set_value();
    // Runs on until the gate is stopping (an offer is then refused), so that the job behind it
    // is still waiting when the stop comes.
    while (gate.Offer([] {}) != OwnerGate::Offered::kStopped) {
      std::this_thread::sleep_for(1ms);
    }
    ++ran;
  });
  first_running.get_future().wait();
  gate.Offer([&, held] { ++ran; });
  gate.Stop();  // returns once the running job has finished
  EXPECT_EQ(ran.load(), 1) << "the running job finished, the waiting one was dropped";
  EXPECT_EQ(held.use_count(), 1) << "what the dropped job held is let go";
  EXPECT_EQ(gate.Offer([&, held] { ++ran; }), OwnerGate::Offered::kStopped);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace velmo::http
