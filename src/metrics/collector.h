// Per-operation call counts, failures and durations, in memory from the collector's making until
// the process ends. One mutex guards the start time and the statistics; every operation holds
// it for its whole work, so a copy or summary is consistent. Safe to use from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velmo::metrics {

struct ToolStats {
  int64_t TotalRequests = 0;
  int64_t FailedRequests = 0;
  std::chrono::nanoseconds TotalDuration{0};
  std::chrono::nanoseconds MinDuration = std::chrono::hours(1);  // never above one hour
  std::chrono::nanoseconds MaxDuration{0};
};

class Collector {
 public:
  Collector();

  void Record(std::string_view name, std::chrono::nanoseconds duration, bool success);
  std::chrono::system_clock::time_point GetStartTime() const;
  // A copy the caller may keep and change.
  std::map<std::string, ToolStats> GetAllStats() const;
  // The markdown summary: uptime, totals, success rate and one table row per operation.
  std::string SummaryText() const;

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point startTime;
  std::chrono::steady_clock::time_point startSteady;  // uptime is immune to clock changes
  std::map<std::string, ToolStats, std::less<>> stats;
};

}  // namespace velmo::metrics
