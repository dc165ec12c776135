/*
 * Reads the logging settings from environment variables into a LogConfig, whose level name stays
 * unchecked until Setup parses it.
 */
#include "config/env.h"
#include "logging/logger.h"

namespace velmo::logging {

namespace {
int64_t PositiveOr(std::string_view name, int64_t def) {
  int64_t value = config::getenvIntFallback(name, def);
  // Zero and negative numbers take the default too: LOG_BACKUP_COUNT=0 gives 5 backups, not none.
  return value > 0 ? value : def;
}
}  // namespace

LogConfig FromEnvironment(bool console) {
  LogConfig config;
  config.level = config::getenv("SERVER_LOG_LEVEL", "info");
  config.folder = config::getenv("LOGGING_LOG_DIRECTORY", "logs");
  config.max_size_mb = PositiveOr("LOG_MAX_SIZE_MB", 10);
  config.backups = PositiveOr("LOG_BACKUP_COUNT", 5);
  config.max_age_days = PositiveOr("LOG_MAX_AGE_DAYS", 30);
  config.console = console;
  config.json = true;
  return config;
}

}  // namespace velmo::logging
