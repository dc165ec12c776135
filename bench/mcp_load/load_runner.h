// Runs a fixed number of calls spread over concurrent workers. Every worker first makes its
// share of untimed warm-up calls; all then start the timed part together. Only the round trip
// is timed: checking a reply happens after the clock stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stats.h"

namespace bench {

class LoadWorker {
 public:
  virtual ~LoadWorker() = default;
  // One request and its complete reply; false on a transport failure (set *why).
  virtual bool RoundTrip(std::string* why) = 0;
  // Checks the reply of the last round trip; false when it is not a successful result.
  virtual bool Verify(std::string* why) = 0;
};

struct LoadPlan {
  std::int64_t calls = 0;   // timed calls over all workers
  std::int64_t warmup = 0;  // untimed calls over all workers
  // Either part stops early once it has run this long (zero: no limit), so a slow server
  // cannot stretch a run without bound; the summary counts the calls actually made.
  std::chrono::milliseconds time_limit{0};
  std::chrono::milliseconds warmup_limit{0};
};

// Worker i makes calls/n (plus one of the remainder) timed calls and warmup/n untimed ones.
// on_timed_start (may be empty) runs once between the warm-up and the timed part.
RunSummary RunLoad(std::vector<std::unique_ptr<LoadWorker>>& workers, const LoadPlan& plan,
                   const std::function<void()>& on_timed_start);

}  // namespace bench
