/*
 * Checks how the log settings are read from the environment: defaults for what is not set, the
 * same defaults for numbers that are not positive and whole, and otherwise the given values. The
 * argument of `FromEnvironment` comes back as the `console` setting.
 */
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "logging/logger.h"

using velmo::logging::FromEnvironment;
using velmo::testing::ScopedEnv;

TEST(LogConfigFromEnvironment, DefaultsAndPositiveNumbersOnly) {
  const char* const names[] = {"SERVER_LOG_LEVEL", "LOGGING_LOG_DIRECTORY", "LOG_MAX_SIZE_MB",
                               "LOG_BACKUP_COUNT", "LOG_MAX_AGE_DAYS"};
  {
    ScopedEnv env;
    // Values set on the machine that runs the tests would hide the defaults.
    for (const char* name : names) env.Unset(name);
    auto config = FromEnvironment(true);
    EXPECT_EQ(config.level, "info");
    EXPECT_EQ(config.folder, "logs");
    EXPECT_EQ(config.max_size_mb, 10);
    EXPECT_EQ(config.backups, 5);
    EXPECT_EQ(config.max_age_days, 30);
    EXPECT_TRUE(config.console);
    EXPECT_TRUE(config.json);
    EXPECT_FALSE(FromEnvironment(false).console);
  }
  // "2.5" is refused as a whole and not cut to 2.
  for (const char* bad : {"0", "-2", "big", "2.5", " "}) {
    ScopedEnv env;
    for (const char* name : {"LOG_MAX_SIZE_MB", "LOG_BACKUP_COUNT", "LOG_MAX_AGE_DAYS"})
      env.Set(name, bad);
    auto config = FromEnvironment(false);
    EXPECT_EQ(config.max_size_mb, 10) << bad;
    EXPECT_EQ(config.backups, 5) << bad;
    EXPECT_EQ(config.max_age_days, 30) << bad;
  }
  ScopedEnv env;
  // The blanks must be gone from the resulting level.
  env.Set("SERVER_LOG_LEVEL", " debug ");
  env.Set("LOGGING_LOG_DIRECTORY", "/var/log/velmo");
  env.Set("LOG_MAX_SIZE_MB", "1");
  env.Set("LOG_BACKUP_COUNT", "2");
  env.Set("LOG_MAX_AGE_DAYS", "3");
  auto config = FromEnvironment(false);
  EXPECT_EQ(config.level, "debug");
  EXPECT_EQ(config.folder, "/var/log/velmo");
  EXPECT_EQ(config.max_size_mb, 1);
  EXPECT_EQ(config.backups, 2);
  EXPECT_EQ(config.max_age_days, 3);
}
