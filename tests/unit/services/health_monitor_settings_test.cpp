/*
 * Checks how two environment variables become the health monitor's interval and failure threshold,
 * and which texts fall back to 10 seconds and 2. Each case sets or unsets both variables before
 * reading, so nothing carries over from the case before.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "services/health_monitor.h"

namespace velmo::services {
namespace {

using namespace std::chrono_literals;

TEST(HealthMonitorSettingsTest, EnvironmentWithFallbacks) {
  struct Case {
    const char* interval;
    const char* threshold;
    std::chrono::nanoseconds wantInterval;
    int wantThreshold;
  };
  // Each variable falls back by itself: "1m30s" gives 90 s while the "x" beside it gives 2. Spaces
  // around a value are accepted, but "10" without a unit, "500ms" and a threshold of "0" are not.
  const Case cases[] = {
      {nullptr, nullptr, 10s, 2}, {"500ms", "0", 10s, 2}, {"30s", "5", 30s, 5},
      {" 1s ", " 3 ", 1s, 3},     {"ten", "-1", 10s, 2},  {"10", "2.5", 10s, 2},
      {"1m30s", "x", 90s, 2},     {"", "", 10s, 2},
  };
  for (const auto& c : cases) {
    if (c.interval)
      ::setenv("PYTHON_HEALTH_CHECK_INTERVAL", c.interval, 1);
    else
      ::unsetenv("PYTHON_HEALTH_CHECK_INTERVAL");
    if (c.threshold)
      ::setenv("PYTHON_HEALTH_FAIL_THRESHOLD", c.threshold, 1);
    else
      ::unsetenv("PYTHON_HEALTH_FAIL_THRESHOLD");
    auto s = readHealthMonitorSettings();
    EXPECT_EQ(s.interval, c.wantInterval) << (c.interval ? c.interval : "(unset)");
    EXPECT_EQ(s.failThreshold, c.wantThreshold) << (c.threshold ? c.threshold : "(unset)");
  }
  ::unsetenv("PYTHON_HEALTH_CHECK_INTERVAL");
  ::unsetenv("PYTHON_HEALTH_FAIL_THRESHOLD");
}

}  // namespace
}  // namespace velmo::services
