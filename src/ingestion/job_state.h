// Process-wide job state shared by the MCP tools and the console: the one job tracker, and the
// line buffer of the ServiceManager whose "python" lines the log watchers read. The manager is
// set once during start-up, before the first job; it must stay valid until the process ends,
// since detached watcher tasks may read it until then.
#pragma once

#include <optional>

#include "ingestion/log_watcher.h"
#include "jobs/job_tracker.h"
#include "services/service_manager.h"

namespace velmo::ingestion {

// Made on first use and never destroyed, so detached tasks may use it until the process ends.
// Jobs that complete or leave it release their upload files.
jobs::JobTracker& globalJobTracker();

// The registered manager's "python" buffer; nothing when no manager was registered (the web
// console is disabled), and the watchers then read only the log files.
std::optional<LineSource> backendLineSource();

namespace detail {
void setBackend(std::optional<LineSource> lines);
}

// Defined here so that this component needs the services library only where a manager is
// actually registered.
inline void SetServiceManager(services::ServiceManager* manager) {
  std::optional<LineSource> lines;
  if (manager != nullptr) {
    lines = LineSource{[manager] { return manager->GetLogCount("python"); },
                       [manager](int64_t since, int max) {
                         std::vector<std::pair<int64_t, std::string>> out;
                         for (auto& line : manager->GetLogs("python", since, max)) {
                           out.emplace_back(line.Offset, std::move(line.Message));
                         }
                         return out;
                       }};
  }
  detail::setBackend(std::move(lines));
}

}  // namespace velmo::ingestion
