// Latency summary of one timed run: calls per second over the wall time of the run and
// percentiles over the individual round trips.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

struct RunSummary {
  std::int64_t calls = 0;
  std::int64_t errors = 0;
  std::string first_error;
  double wall_seconds = 0;
  double calls_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  double mean_us = 0;
  double max_us = 0;
};

// Nearest-rank percentile (q in 0..1) of the round trips; takes them by value to sort.
double PercentileUs(std::vector<std::int64_t> nanos, double q);

RunSummary Summarize(std::vector<std::int64_t> nanos, double wall_seconds);

nlohmann::json ToJson(const RunSummary& summary);

}  // namespace bench
