/*
 * Folds each recorded call into a running entry for its name, so memory grows with the number of
 * distinct names, not of calls. The readers copy or format those entries, and totals, rates and
 * averages are worked out only when a summary is asked for. Each public method takes the same
 * non-recursive mutex, so none of them may call another while holding it.
 */
#include "metrics/collector.h"

#include <fmt/format.h>

namespace velmo::metrics {

namespace {
// Drops the fraction of a millisecond: 1.9 ms gives 1, and anything under 1 ms gives 0.
int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

Collector::Collector()
    : startTime(std::chrono::system_clock::now()), startSteady(std::chrono::steady_clock::now()) {}

void Collector::Record(std::string_view name, std::chrono::nanoseconds duration, bool success) {
  std::lock_guard lock(mu_);
  auto it = stats.find(name);
  // The transparent comparator lets find take the view directly; a string is built only for a new
  // name.
  if (it == stats.end()) it = stats.emplace(std::string(name), ToolStats{}).first;
  ToolStats& s = it->second;
  ++s.TotalRequests;
  if (!success) ++s.FailedRequests;
  s.TotalDuration += duration;
  if (duration < s.MinDuration) s.MinDuration = duration;
  if (duration > s.MaxDuration) s.MaxDuration = duration;
}

std::chrono::system_clock::time_point Collector::GetStartTime() const {
  std::lock_guard lock(mu_);
  return startTime;
}

std::map<std::string, ToolStats> Collector::GetAllStats() const {
  std::lock_guard lock(mu_);
  // Built from a range because the two map types differ in their comparator.
  return std::map<std::string, ToolStats>(stats.begin(), stats.end());
}

std::string Collector::SummaryText() const {
  std::lock_guard lock(mu_);
  std::string out = "# System Metrics\n\n";
  const double hours = std::chrono::duration<double, std::ratio<3600>>(
                           std::chrono::steady_clock::now() - startSteady)
                           .count();
  out += fmt::format("**System Uptime**: {:.2f} hours\n\n", hours);
  out += "## Overall Statistics\n\n";

  int64_t total = 0;
  int64_t failed = 0;
  for (const auto& [name, s] : stats) {
    total += s.TotalRequests;
    failed += s.FailedRequests;
  }
  out += fmt::format("- **Total Requests**: {}\n", total);
  out += fmt::format("- **Failed Requests**: {}\n", failed);
  // With 8 requests and 2 failures this is 75.00; with no requests it is 0, avoiding a division by
  // zero.
  const double rate =
      total > 0 ? static_cast<double>(total - failed) / static_cast<double>(total) * 100 : 0;
  out += fmt::format("- **Success Rate**: {:.2f}%\n\n", rate);

  if (!stats.empty()) {
    out += "## Tool Statistics\n\n";
    out += "| Tool | Requests | Success Rate | Avg Time (ms) | Min | Max |\n";
    out += "|------|----------|--------------|---------------|-----|-----|\n";
    // std::map orders names by bytes.
    for (const auto& [name, s] : stats) {
      // Never zero here: Record adds an entry and counts its first request under one lock.
      const double requests = static_cast<double>(s.TotalRequests);
      // The total is cut to whole milliseconds before dividing, so 3 calls totalling 10.9 ms
      // average 3.3.
      out +=
          fmt::format("| {} | {} | {:.1f}% | {:.1f} | {:.1f} | {:.1f} |\n", name, s.TotalRequests,
                      static_cast<double>(s.TotalRequests - s.FailedRequests) / requests * 100,
                      static_cast<double>(WholeMillis(s.TotalDuration)) / requests,
                      static_cast<double>(WholeMillis(s.MinDuration)),
                      static_cast<double>(WholeMillis(s.MaxDuration)));
    }
    out += "\n";
  }
  out += "---\n\n";
  out += "*Metrics are collected in-memory since server start and reset on restart.*\n";
  return out;
}

}  // namespace velmo::metrics
