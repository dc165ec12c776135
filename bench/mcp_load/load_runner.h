// Runs a fixed number of calls spread over concurrent workers. Every worker first makes its
// share of untimed warm-up calls; all then start the timed part together. Only the round trip
// is timed: checking a reply happens after the clock stops.
#pragma once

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

// Worker i makes calls/n (plus one of the remainder) timed calls and warmup/n untimed ones.
// on_timed_start (may be empty) runs once between the warm-up and the timed part.
RunSummary RunLoad(std::vector<std::unique_ptr<LoadWorker>>& workers, std::int64_t calls,
                   std::int64_t warmup, const std::function<void()>& on_timed_start);

}  // namespace bench
