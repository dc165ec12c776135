/*
 * Builds structured records and drops the unwanted ones before any field is stored. Setup makes
 * the folder, sets the threshold and joins the outputs into one Core, which copies of the Logger
 * share. At then gives out an Event that holds this Core or, when filtered, none; its setters
 * collect fields, and Msg assembles the record and passes it on. The threshold belongs to the
 * process, so a second Setup changes it for earlier Loggers too.
 */
#include "logging/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/utf8.h"
#include "logging/colour.h"
#include "logging/core.h"
#include "logging/record.h"
#include "logging/rotating_file.h"

namespace velmo::logging {

namespace {

std::atomic<int> g_threshold{static_cast<int>(Level::Info)};

// Disabled is the highest level, so the plain comparison alone would still let a record of level
// Disabled through; hence the separate test. Relaxed order is enough because no other data is
// published through this number.
bool Passes(Level level) {
  int threshold = g_threshold.load(std::memory_order_relaxed);
  return threshold != static_cast<int>(Level::Disabled) && static_cast<int>(level) >= threshold;
}

// mkdir -p with rwxr-xr-x for every parent made; the log folder itself is the owner's alone
// (the logs name every ingested path), tightened too when an older installation made it open.
base::Status MakeFolders(const std::string& folder) {
  std::string partial;
  size_t pos = 0;
  // Walks the prefixes that end at each slash: "/var/log/app" gives "", "/var", "/var/log" and
  // "/var/log/app", the empty one being skipped. An empty folder makes nothing here and fails at
  // the stat below.
  while (pos <= folder.size()) {
    size_t slash = folder.find('/', pos);
    if (slash == std::string::npos) slash = folder.size();
    partial = folder.substr(0, slash);
    pos = slash + 1;
    if (partial.empty() || partial == "." || partial == "..") continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(fmt::format("mkdir {}: {}", partial, std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return base::Fail(fmt::format("stat {}: {}", folder, std::strerror(errno)));
  }
  // mkdir also reports EEXIST for a plain file of that name, which the loop accepts; this is where
  // it is caught.
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("mkdir {}: not a directory", folder));
  // A shared folder named as the log folder (sticky, like /tmp) is left as it is.
  if ((st.st_mode & 077) != 0 && (st.st_mode & S_ISVTX) == 0 && st.st_uid == ::geteuid() &&
      ::chmod(folder.c_str(), 0700) != 0) {
    return base::Fail(fmt::format("chmod {}: {}", folder, std::strerror(errno)));
  }
  return {};
}

// text when it fits, else its first kMaxValueBytes (never half a UTF-8 character) and the mark.
std::string CutValue(std::string_view text) {
  if (text.size() <= kMaxValueBytes) return std::string(text);
  // The number is the full size, not what was removed: a 5000-byte text keeps at most 4096 bytes
  // and says 5000. The result can therefore be longer than kMaxValueBytes by the mark.
  return fmt::format("{}…[cut: {} bytes in all]", base::Utf8Prefix(text, kMaxValueBytes),
                     text.size());
}

// Strings anywhere inside a value, cut as CutValue does.
void CutStrings(nlohmann::ordered_json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // text refers into value, which is fine because CutValue has returned a separate string before
    // the assignment replaces it.
    if (text.size() > kMaxValueBytes) value = CutValue(text);
  } else if (value.is_structured()) {
    // For an object this visits the member values only, so long keys stay whole.
    for (auto& item : value) CutStrings(item);
  }
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // bytes outside ASCII.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error,
                      Level::Fatal, Level::Panic}) {
    if (lower == LevelName(level)) return level;
  }
  if (lower == "disabled") return Level::Disabled;
  return std::nullopt;
}

// Takes effect at once for existing Loggers, since At reads the threshold for each new event.
void SetThreshold(Level level) { g_threshold.store(static_cast<int>(level)); }
Level Threshold() { return static_cast<Level>(g_threshold.load()); }

// ---- Event ----

Event::Event(std::shared_ptr<Core> core, Level level, std::string_view service)
    : core_(std::move(core)), level_(level) {
  // Set first so that service leads the fields, which keep their order of insertion.
  if (core_) fields_["service"] = service;
}

Event::~Event() = default;

Event& Event::Str(std::string_view key, std::string_view value) {
  // Setting a key again replaces its value but keeps its first place. After Msg the event is no
  // longer enabled, so late setters do nothing.
  if (enabled()) fields_[std::string(key)] = CutValue(value);
  return *this;
}
Event& Event::Int(std::string_view key, int64_t value) {
  if (enabled()) fields_[std::string(key)] = value;
  return *this;
}
Event& Event::Float(std::string_view key, double value) {
  if (enabled()) fields_[std::string(key)] = value;
  return *this;
}
Event& Event::Bool(std::string_view key, bool value) {
  if (enabled()) fields_[std::string(key)] = value;
  return *this;
}
Event& Event::Dur(std::string_view key, std::chrono::nanoseconds value) {
  if (!enabled()) return *this;
  // Whole milliseconds stay integers ("1500", not "1500.0").
  if (value.count() % 1'000'000 == 0) {
    fields_[std::string(key)] = value.count() / 1'000'000;
  } else {
    // 1,500,000 ns becomes 1.5.
    fields_[std::string(key)] = static_cast<double>(value.count()) / 1e6;
  }
  return *this;
}
Event& Event::Any(std::string_view key, const nlohmann::json& value) {
  if (!enabled()) return *this;
  // A copy is needed because the caller's value is const and its strings may have to be cut.
  // Members of a nlohmann::json object arrive sorted by key, and the ordered copy keeps that
  // order.
  nlohmann::ordered_json copy(value);
  CutStrings(copy);
  fields_[std::string(key)] = std::move(copy);
  return *this;
}
Event& Event::Err(const base::Error& error) { return Err(std::string_view(error.what())); }
Event& Event::Err(std::string_view error_text) {
  if (!enabled()) return *this;
  // The error takes its place among the fields where it was attached.
  error_ = CutValue(error_text);
  has_error_ = true;
  fields_["error"] = error_;
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!enabled()) return;
  auto core = std::move(core_);  // a record is written once
  nlohmann::ordered_json record;
  record["level"] = LevelName(level_);
  for (auto& [key, value] : fields_.items()) record[key] = std::move(value);
  // Set after the fields, so the record's own time wins over a field of that name.
  record["time"] = Rfc3339Local(std::chrono::system_clock::now());
  // Send passes an empty text, which leaves the record without a message key.
  if (!message.empty()) record["message"] = CutValue(message);
  core->Write(record);
}

void Event::Send() { Msg(""); }

// ---- Logger ----

Logger::Logger() = default;

// The only place where records are filtered. An event already given out keeps its outcome even if
// the threshold changes before Msg.
Event Logger::At(Level level) const {
  if (!core_ || !Passes(level)) return Event(nullptr, level, "");
  return Event(core_, level, service_);
}

void Logger::LogRequest(std::string_view tool, std::chrono::nanoseconds duration, bool success,
                        const nlohmann::json& params) const {
  Event event = Info();
  // Spares a filtered request the walk over its parameters.
  if (!event.enabled()) return;
  event.Str("type", "request")
      .Str("tool", tool)
      .Dur("duration_ms", duration)
      .Bool("success", success);
  // Anything but an object, null included, adds no fields; the record is still written.
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) event.Any(key, value);
  }
  event.Msg("Tool request completed");
}

void Logger::LogStartup(const nlohmann::json& fields) const {
  Event event = Info();
  if (!event.enabled()) return;
  event.Str("event", "startup");
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) event.Any(key, value);
  }
  event.Msg("Service starting");
}

void Logger::LogShutdown(std::string_view reason) const {
  Info().Str("event", "shutdown").Str("reason", reason).Msg("Service shutting down");
}

base::Result<Logger> Setup(std::string_view name, const LogConfig* config,
                           std::vector<std::shared_ptr<Output>> extra_outputs, bool announce) {
  const LogConfig settings = config ? *config : LogConfig{};
  // Comes first because the log files go into this folder; on failure the threshold is still
  // unchanged.
  if (auto made = MakeFolders(settings.folder); !made) {
    return std::unexpected(made.error().Wrap("failed to create log directory"));
  }
  // An unknown level name is no error but means info.
  SetThreshold(ParseLevel(settings.level).value_or(Level::Info));

  const int64_t max_bytes = settings.max_size_mb * 1024 * 1024;
  // With name "api" and folder "logs" this gives logs/api.json and logs/api.log.
  auto file = [&](std::string_view ext) {
    return std::make_unique<RotatingFile>(
        (std::filesystem::path(settings.folder) / (std::string(name) + std::string(ext))).string(),
        max_bytes, settings.backups, settings.max_age_days);
  };
  // Order matters, as Core stops at the first failure: with the extra outputs last, one that fails
  // cannot keep a record from the console or the files.
  std::vector<std::unique_ptr<Sink>> sinks;
  if (settings.console) sinks.push_back(MakeTextSink(STDOUT_FILENO, ColourWanted(STDOUT_FILENO)));
  if (settings.json) sinks.push_back(MakeFileSink(file(".json"), false));
  sinks.push_back(MakeFileSink(file(".log"), true));
  for (auto& output : extra_outputs) {
    // Null entries are left out because OutputSink calls its output without a check.
    if (output) sinks.push_back(MakeOutputSink(std::move(output)));
  }

  Logger logger;
  logger.core_ = std::make_shared<Core>(std::move(sinks));
  logger.service_ = std::string(name);
  if (!announce) return logger;
  // Subject to the threshold like any record: at level "warn" it is not written. log_level shows
  // the configured text, even where an unknown name became info.
  logger.Info()
      .Str("log_dir", settings.folder)
      .Str("log_level", settings.level)
      .Int("max_size_mb", settings.max_size_mb)
      .Int("max_backups", settings.backups)
      .Bool("console", settings.console)
      .Bool("json", settings.json)
      .Msg("Logging initialized");
  return logger;
}

}  // namespace velmo::logging
