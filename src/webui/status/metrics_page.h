// The performance record of the status page, made from the metrics collector's counters, and
// the console's uptime text ("25h 1m", "1m 1s", "59s": coarser than the supervisor's).
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "metrics/collector.h"
#include "webui/status/status_view.h"

namespace velmo::webui {

std::string formatDuration(std::chrono::nanoseconds d);

// Averages divide whole milliseconds (the fraction of the total is dropped) by the count.
views::MetricsPageData metricsPageFrom(const std::map<std::string, metrics::ToolStats>& stats,
                                       std::chrono::nanoseconds uptime);
views::MetricsPageData buildMetricsPageData(const metrics::Collector& collector);

}  // namespace velmo::webui
