/*
 * Drives each worker on its own thread and merges the timings into one summary. A thread does its
 * warm-up share, waits at a barrier and then runs its timed share, writing latencies to a vector
 * of its own, while errors go through one shared lock. The barrier's completion step sets the
 * times that the timed loops read. The threads are joined before the merge, which therefore needs
 * no lock.
 */
#include "load_runner.h"

#include <barrier>
#include <chrono>
#include <mutex>
#include <thread>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// The first workers take the remainder: 10 calls over 4 workers give 3, 3, 2 and 2.
std::int64_t ShareOf(std::int64_t total, std::size_t workers, std::size_t index) {
  auto n = static_cast<std::int64_t>(workers);
  return total / n + (static_cast<std::int64_t>(index) < total % n ? 1 : 0);
}

}  // namespace

RunSummary RunLoad(std::vector<std::unique_ptr<LoadWorker>>& workers, const LoadPlan& plan,
                   const std::function<void()>& on_timed_start) {
  const std::size_t n = workers.size();
  std::vector<std::vector<std::int64_t>> latencies(n);
  std::mutex error_mutex;  // guards errors and first_error
  std::int64_t errors = 0;
  std::string first_error;
  const auto no_limit = Clock::time_point::max();
  const auto warmup_ends = plan.warmup_limit.count() > 0 ? Clock::now() + plan.warmup_limit : no_limit;
  Clock::time_point started;
  Clock::time_point timed_ends = no_limit;
  // The last worker to arrive notes the start time, so the clock starts with the timed part.
  std::barrier start_line(static_cast<std::ptrdiff_t>(n),
                          [&]() noexcept {
                            // Runs while all workers are held at the barrier, so started and
                            // timed_ends can be written without a lock, and the callback's own
                            // time is not counted. An exception from the callback would end the
                            // program, as the step is noexcept.
                            if (on_timed_start) on_timed_start();
                            started = Clock::now();
                            if (plan.time_limit.count() > 0) timed_ends = started + plan.time_limit;
                          });

  auto note_error = [&](const std::string& why) {
    std::lock_guard lock(error_mutex);
    if (errors++ == 0) first_error = why;
  };

  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      LoadWorker& worker = *workers[i];
      std::string why;
      for (std::int64_t k = ShareOf(plan.warmup, n, i); k > 0 && Clock::now() < warmup_ends; --k) {
        if (!worker.RoundTrip(&why) || !worker.Verify(&why)) note_error("warm-up: " + why);
      }
      // Each thread must arrive here, even after failed warm-up calls, or the others would wait
      // forever.
      start_line.arrive_and_wait();
      auto& mine = latencies[i];
      std::int64_t share = ShareOf(plan.calls, n, i);
      mine.reserve(static_cast<std::size_t>(share));
      // The limit is tested between calls only, so a call already under way is finished and
      // recorded.
      for (std::int64_t k = 0; k < share && Clock::now() < timed_ends; ++k) {
        auto t0 = Clock::now();
        bool ok = worker.RoundTrip(&why);
        auto t1 = Clock::now();
        if (ok) ok = worker.Verify(&why);
        if (!ok) {
          // A failed call counts as an error and leaves no latency, so failures do not distort the
          // percentiles.
          note_error(why);
          continue;
        }
        mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
      }
    });
  }
  threads.clear();  // joins
  double wall = std::chrono::duration<double>(Clock::now() - started).count();

  std::vector<std::int64_t> all;
  for (auto& part : latencies) all.insert(all.end(), part.begin(), part.end());
  RunSummary summary = Summarize(std::move(all), wall);
  summary.errors = errors;
  summary.first_error = first_error;
  return summary;
}

}  // namespace bench
