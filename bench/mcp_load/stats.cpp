/*
 * Turns round-trip times in nanoseconds into a summary in microseconds and then into JSON. Both
 * public percentile paths sort their own copy first, because NearestRank only indexes into sorted
 * data. The error fields are not touched by Summarize and keep their defaults until a caller sets
 * them.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace bench {

namespace {

// For 100 samples and q 0.99 the rank is 99, so sorted[98] is returned.
double NearestRank(const std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  // q = 0 gives rank 0, which would index before the first sample; it is raised to 1.
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

}  // namespace

double PercentileUs(std::vector<std::int64_t> nanos, double q) {
  std::sort(nanos.begin(), nanos.end());
  return NearestRank(nanos, q);
}

RunSummary Summarize(std::vector<std::int64_t> nanos, double wall_seconds) {
  RunSummary summary;
  summary.calls = static_cast<std::int64_t>(nanos.size());
  summary.wall_seconds = wall_seconds;
  if (nanos.empty()) return summary;
  std::sort(nanos.begin(), nanos.end());
  summary.calls_per_second = wall_seconds > 0 ? static_cast<double>(nanos.size()) / wall_seconds : 0;
  summary.p50_us = NearestRank(nanos, 0.50);
  summary.p99_us = NearestRank(nanos, 0.99);
  summary.max_us = static_cast<double>(nanos.back()) / 1000.0;
  // The 0.0L start value makes the sum run in long double instead of a 64-bit integer.
  long double total = std::accumulate(nanos.begin(), nanos.end(), 0.0L);
  summary.mean_us = static_cast<double>(total / nanos.size() / 1000.0L);
  return summary;
}

nlohmann::json ToJson(const RunSummary& summary) {
  return {{"calls", summary.calls},
          {"errors", summary.errors},
          {"first_error", summary.first_error},
          {"wall_s", summary.wall_seconds},
          {"calls_per_s", summary.calls_per_second},
          {"p50_us", summary.p50_us},
          {"p99_us", summary.p99_us},
          {"mean_us", summary.mean_us},
          {"max_us", summary.max_us}};
}

}  // namespace bench
