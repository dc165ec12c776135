// The backend health monitor: at a fixed interval calls HealthCheck, keeps the ServiceManager's
// status in line with the answers, resets the restart budget after a healthy answer and asks for
// an automatic restart after the threshold of failed checks in a row. Runs in the caller's task
// until ctx ends.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "logging/logger.h"
#include "pythonclient/client.h"
#include "services/service_manager.h"

namespace velmo::services {

struct HealthMonitorSettings {
  std::chrono::nanoseconds interval = std::chrono::seconds(10);
  int failThreshold = 2;
  // Pause after a successful automatic restart before checks resume.
  std::chrono::nanoseconds afterRestartPause = std::chrono::seconds(5);
};

// PYTHON_HEALTH_CHECK_INTERVAL (below 1 s or unparsable: 10 s) and PYTHON_HEALTH_FAIL_THRESHOLD
// (not a whole number above 0: 2).
HealthMonitorSettings readHealthMonitorSettings();

// backendDied, when set, is called once when automatic restarts are exhausted; the server's entry
// passes it only when stdio alone is served (the MCP client then sees the server end) and an
// empty function when HTTP is served, where a person can restart the backend from the console.
void startHealthMonitor(const base::Context::Ptr& ctx, pythonclient::Client& client,
                        std::function<void()> backendDied, logging::Logger logger,
                        ServiceManager& manager);

// The same with explicit settings.
void runHealthMonitor(const base::Context::Ptr& ctx, pythonclient::Client& client,
                      std::function<void()> backendDied, logging::Logger logger,
                      ServiceManager& manager, const HealthMonitorSettings& settings);

}  // namespace velmo::services
