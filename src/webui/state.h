// Process-wide state of the web console component: the one job tracker, the ServiceManager
// whose "python" line buffer the log watchers read (and which the status page starts and
// stops), and the function that starts the server's graceful shutdown. Both are set once
// before the router answers its first request; the manager must stay valid until the process
// ends, since detached watcher tasks may read it until then.
#pragma once

#include <functional>
#include <optional>

#include "jobs/job_tracker.h"
#include "services/service_manager.h"
#include "webui/log_watcher.h"

namespace velmo::webui {

// Made on first use and never destroyed, so detached tasks may use it until the process ends.
// Jobs that complete or leave it release their upload files.
jobs::JobTracker& globalJobTracker();

[[nodiscard]] services::ServiceManager* serviceManager();

// Starts the graceful shutdown without blocking; does nothing when none was registered.
void requestShutdown();
void setShutdownFunc(std::function<void()> shutdown);

// The registered manager's "python" buffer; nothing when no manager was registered (the web
// console is disabled), and the watchers then read only the log files.
std::optional<LineSource> backendLineSource();

namespace detail {
void setBackend(services::ServiceManager* manager, std::optional<LineSource> lines);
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
  detail::setBackend(manager, std::move(lines));
}

}  // namespace velmo::webui
