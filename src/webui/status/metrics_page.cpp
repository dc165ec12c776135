/*
 * Turns the collector's counters into the record that the metrics view draws. buildMetricsPageData
 * reads the clock and the collector, then hands plain values to metricsPageFrom, which makes one
 * row per tool in name order and sums requests and failures on the way for the overall success
 * rate.
 */
#include "webui/status/metrics_page.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmo::webui {

namespace {

// Truncates before any division: a total of 2.9 ms over 2 requests becomes 2 / 2 = 1 ms on
// average.
double wholeMs(std::chrono::nanoseconds d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Shows at most two units and drops the seconds once there is an hour: 90061 s gives "25h 1m",
// 3605 s gives "1h".
std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const int64_t h = total / 3600;
  const int64_t m = total / 60 % 60;
  const int64_t s = total % 60;
  if (h > 0) return m > 0 ? fmt::format("{}h {}m", h, m) : fmt::format("{}h", h);
  if (m > 0) return s > 0 ? fmt::format("{}m {}s", m, s) : fmt::format("{}m", m);
  return fmt::format("{}s", s);
}

views::MetricsPageData metricsPageFrom(const std::map<std::string, metrics::ToolStats>& stats,
                                       std::chrono::nanoseconds uptime) {
  views::MetricsPageData page;
  page.Uptime = formatDuration(uptime);
  int64_t failed = 0;
  for (const auto& [name, s] : stats) {
    views::ToolStat row;
    row.Name = name;
    row.Count = s.TotalRequests;
    row.AvgDuration = s.TotalRequests < 1 ? 0 : wholeMs(s.TotalDuration) / s.TotalRequests;
    row.MinDuration = wholeMs(s.MinDuration);
    row.MaxDuration = wholeMs(s.MaxDuration);
    page.ToolStats.push_back(std::move(row));
    page.TotalRequests += s.TotalRequests;
    failed += s.FailedRequests;
  }
  // Without requests the rate keeps its initial value and nothing is divided by zero. 200 requests
  // with 3 failures give 98.5.
  if (page.TotalRequests >= 1) {
    page.SuccessRate = static_cast<double>(page.TotalRequests - failed) / page.TotalRequests * 100;
  }
  return page;
}

views::MetricsPageData buildMetricsPageData(const metrics::Collector& collector) {
  // A clock set back must not show a negative uptime.
  const auto uptime = std::chrono::system_clock::now() - collector.GetStartTime();
  return metricsPageFrom(collector.GetAllStats(),
                         std::max<std::chrono::nanoseconds>(uptime, std::chrono::nanoseconds(0)));
}

}  // namespace velmo::webui
