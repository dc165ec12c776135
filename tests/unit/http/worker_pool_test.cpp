// The handler threads: every job runs once whether a thread takes it while still awake from
// its last job or after sleeping, the thread count stays under the cap, and shutdown runs
// what is queued.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace velmo::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, EveryJobRunsOnceWhateverTheGapBetweenJobs) {
  WorkerPool pool(4);
  // Gaps shorter and longer than an idle thread stays awake, so jobs meet both a thread still
  // waiting for work and one that has gone to sleep.
  const std::chrono::microseconds gaps[] = {0us, 20us, 150us, 400us, 2ms};
  std::atomic<int> ran{0};
  int sent = 0;
  for (int round = 0; round < 60; ++round) {
    for (auto gap : gaps) {
      std::promise<void> done;
      auto finished = done.get_future();
      pool.enqueue([&ran, &done] {
        ++ran;
        done.set_value();
      });
      ++sent;
      ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "gap " << gap.count();
      std::this_thread::sleep_for(gap);
    }
  }
  EXPECT_EQ(ran.load(), sent);
  EXPECT_LE(pool.Threads(), 4u);
}

TEST(WorkerPoolTest, JobsBeyondTheCapWaitTheirTurnAndShutdownRunsThem) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    WorkerPool pool(2);
    for (int i = 0; i < 2; ++i) pool.enqueue([released, &ran] { released.wait(), ++ran; });
    // From many threads at once: queued behind the two held ones.
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < 50; ++i) pool.enqueue([&ran] { ++ran; });
      });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(pool.Threads(), 2u);
    EXPECT_EQ(ran.load(), 0);
    release.set_value();
    pool.shutdown();
  }
  EXPECT_EQ(ran.load(), 2 + 8 * 50);
}

}  // namespace
}  // namespace velmo::http
