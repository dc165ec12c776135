// The server's structured, levelled logger. A Logger is a cheap copyable handle; copies share
// the outputs. Each record is formatted once and handed to every output as one write under the
// outputs' lock, so lines of different records never interleave. A default-made Logger
// discards everything (for tests and for the time before Setup).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmo::logging {

enum class Level : int { Trace = -1, Debug = 0, Info, Warn, Error, Fatal, Panic, Disabled };

// Longest text a record keeps of a field value, its error or its message; a longer text is cut
// there with a mark giving its full size, so one oversized input (a query, a backend error)
// cannot bloat every copy of the record: the files and the console's line buffer.
inline constexpr size_t kMaxValueBytes = 4096;

// An extra output: receives every record as its JSON line (ending in '\n').
class Output {
 public:
  virtual ~Output() = default;
  virtual base::Status Write(std::string_view json_line) = 0;
};

struct LogConfig {
  std::string folder = "logs";
  std::string level = "info";
  int64_t max_size_mb = 10;
  int64_t backups = 5;
  int64_t max_age_days = 0;
  bool console = true;
  bool json = true;
};

class Core;  // the outputs of one Setup; private to the logging component

// A record under construction. Nothing is written until Msg/Msgf/Send; a record below the
// threshold costs no formatting.
class Event {
 public:
  Event(std::shared_ptr<Core> core, Level level, std::string_view service);
  Event(Event&&) noexcept = default;
  ~Event();

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  // Written as a decimal number of milliseconds.
  Event& Dur(std::string_view key, std::chrono::nanoseconds value);
  Event& Any(std::string_view key, const nlohmann::json& value);
  Event& Err(const base::Error& error);
  Event& Err(std::string_view error_text);

  void Msg(std::string_view message);
  template <class... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled()) Msg(fmt::format(format, std::forward<Args>(args)...));
  }
  void Send();  // without a message

  [[nodiscard]] bool enabled() const { return core_ != nullptr; }

 private:
  std::shared_ptr<Core> core_;  // null when the record is below the threshold
  Level level_;
  nlohmann::ordered_json fields_;
  std::string error_;
  bool has_error_ = false;
};

class Logger {
 public:
  Logger();  // discards everything

  [[nodiscard]] Event Trace() const { return At(Level::Trace); }
  [[nodiscard]] Event Debug() const { return At(Level::Debug); }
  [[nodiscard]] Event Info() const { return At(Level::Info); }
  [[nodiscard]] Event Warn() const { return At(Level::Warn); }
  [[nodiscard]] Event Error() const { return At(Level::Error); }
  // Writes at level fatal; ending the process is the caller's decision.
  [[nodiscard]] Event Fatal() const { return At(Level::Fatal); }

  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... a) const { Debug().Msgf(f, std::forward<Args>(a)...); }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... a) const { Info().Msgf(f, std::forward<Args>(a)...); }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... a) const { Warn().Msgf(f, std::forward<Args>(a)...); }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... a) const { Error().Msgf(f, std::forward<Args>(a)...); }
  template <class... Args>
  void Fatalf(fmt::format_string<Args...> f, Args&&... a) const { Fatal().Msgf(f, std::forward<Args>(a)...); }

  // "Tool request completed" with type, tool, duration_ms, success and one field per parameter
  // (params is a JSON object).
  void LogRequest(std::string_view tool, std::chrono::nanoseconds duration, bool success,
                  const nlohmann::json& params) const;
  // "Service starting" with event=startup and one field per member of the object.
  void LogStartup(const nlohmann::json& fields) const;
  // "Service shutting down" with event=shutdown and reason.
  void LogShutdown(std::string_view reason) const;

  [[nodiscard]] Event At(Level level) const;

 private:
  friend base::Result<Logger> Setup(std::string_view, const LogConfig*,
                                    std::vector<std::shared_ptr<Output>>, bool);
  std::shared_ptr<Core> core_;
  std::string service_;
};

// The server's logging settings from the environment: SERVER_LOG_LEVEL (blank: "info"),
// LOGGING_LOG_DIRECTORY (blank: "logs"), LOG_MAX_SIZE_MB (10), LOG_BACKUP_COUNT (5) and
// LOG_MAX_AGE_DAYS (30), each number taking its default unless a positive whole number; the
// JSON file always on.
LogConfig FromEnvironment(bool console);

// The level of a name (trace, debug, info, warn, error, fatal, panic, disabled; any letter case).
std::optional<Level> ParseLevel(std::string_view name);
// The one process-wide threshold: records below it are dropped by every Logger.
void SetThreshold(Level level);
Level Threshold();

// Makes the folder, sets the process-wide threshold, opens the outputs (console text when
// config->console, JSON file when config->json, text file always, then the extra ones) and,
// when announce is set, writes "Logging initialized". A null config means the defaults of
// LogConfig. A program that sets its logging up twice announces only the one it keeps.
base::Result<Logger> Setup(std::string_view name, const LogConfig* config,
                           std::vector<std::shared_ptr<Output>> extra_outputs,
                           bool announce = true);

}  // namespace velmo::logging
