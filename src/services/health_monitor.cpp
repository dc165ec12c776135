#include "services/health_monitor.h"

#include <limits>

#include "config/env.h"

namespace velmo::services {

using namespace std::chrono_literals;

namespace {

constexpr auto kCheckTimeout = 5s;

bool isDegraded(const velmo::v1::ToolResponse& reply) {
  if (!reply.has_structured()) return false;
  const auto& fields = reply.structured().fields();
  auto it = fields.find("status");
  return it != fields.end() && it->second.has_string_value() &&
         it->second.string_value() == "degraded";
}

}  // namespace

HealthMonitorSettings readHealthMonitorSettings() {
  HealthMonitorSettings s;
  auto interval = config::getenvDuration("PYTHON_HEALTH_CHECK_INTERVAL", s.interval);
  if (interval >= 1s) s.interval = interval;
  int64_t threshold = config::getenvIntFallback("PYTHON_HEALTH_FAIL_THRESHOLD", s.failThreshold);
  if (threshold > 0 && threshold <= std::numeric_limits<int>::max()) {
    s.failThreshold = static_cast<int>(threshold);
  }
  return s;
}

void startHealthMonitor(const base::Context::Ptr& ctx, pythonclient::Client& client,
                        std::function<void()> backendDied, logging::Logger logger,
                        ServiceManager& manager) {
  runHealthMonitor(ctx, client, std::move(backendDied), std::move(logger), manager,
                   readHealthMonitorSettings());
}

void runHealthMonitor(const base::Context::Ptr& ctx, pythonclient::Client& client,
                      std::function<void()> backendDied, logging::Logger logger,
                      ServiceManager& manager, const HealthMonitorSettings& settings) {
  const base::Context::Ptr scope = ctx ? ctx : base::Context::Background();
  logger.Info()
      .Dur("interval", settings.interval)
      .Int("max_failures", settings.failThreshold)
      .Msg("Health monitor started");

  int failures = 0;
  bool diedSignalled = false;
  bool strangerNoted = false;
  auto tick = base::Context::Clock::now() + settings.interval;
  for (;;) {
    if (scope->WaitFor(tick - base::Context::Clock::now())) return;

    auto call = base::Context::WithTimeout(scope, kCheckTimeout);
    auto reply = client.HealthCheck(call, velmo::v1::EmptyRequest());
    call->Cancel();
    // A check cut short because the monitor is ending says nothing about the backend.
    if (scope->Done()) return;

    if (reply) {
      if (failures > 0) {
        logger.Info().Int("previous_failures", failures).Msg("Health check recovered");
      }
      manager.UpdateStatus("running", "");
      manager.ResetRestartCount();
      if (isDegraded(*reply)) {
        logger.Warn().Msg(
            "Python service is running but in degraded state (a component may be unavailable)");
      }
      failures = 0;
    } else {
      ++failures;
      std::string text = pythonclient::StatusText(reply.error());
      logger.Warn()
          .Err(std::string_view(text))
          .Int("consecutive_failures", failures)
          .Int("max_failures", settings.failThreshold)
          .Msg("Health check failed");
      manager.UpdateStatus("failed", "Health check failed: " + text);
      // Whatever answers there now is checked again before it is sent anything more; calls
      // made meanwhile wait for that check instead of failing.
      client.BackendMayHaveChanged();
      // Another user's program on the port: no restart could take it, and none is spent; the
      // first failed check after it has gone restarts the backend.
      const bool stranger = client.Link().stranger.has_value();
      if (failures >= settings.failThreshold && stranger) {
        if (!strangerNoted) {
          logger.Warn().Msg(
              "Backend port held by another user's program; the restart waits until it is free");
        }
        strangerNoted = true;
      } else if (failures >= settings.failThreshold && manager.RestartInProgress()) {
        // The supervisor is already bringing it back (the process ended): nothing to add.
        strangerNoted = false;
      } else if (failures >= settings.failThreshold) {
        strangerNoted = false;
        if (manager.AttemptAutoRestart()) {
          logger.Info().Msg("Auto-restart initiated, resetting failure counter");
          if (scope->WaitFor(settings.afterRestartPause)) return;
          failures = 0;
        } else {
          logger.Error()
              .Int("consecutive_failures", failures)
              .Msg("Max auto-restarts exceeded - manual intervention required");
          if (backendDied && !diedSignalled && manager.RestartsExhausted()) {
            diedSignalled = true;
            backendDied();
          }
        }
      }
    }

    // Like a ticker with room for one tick: ticks missed while a check or a restart ran
    // collapse into one that is taken at once.
    tick += settings.interval;
    auto now = base::Context::Clock::now();
    while (tick + settings.interval <= now) tick += settings.interval;
  }
}

}  // namespace velmo::services
