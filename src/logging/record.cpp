/*
 * Turns a JSON log record into one readable line and supplies the level names and local time
 * stamps used with such records. TextLine does the formatting: it looks up time, level and message
 * by name, then sorts the other members and appends them as key=value pairs. LevelAbbrev and
 * LevelColour look up the same words that LevelName returns, so a renamed or added level has to
 * change in all three. No function keeps state between calls; Paint appends to the string its
 * caller passes in.
 */
#include "logging/record.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace velmo::logging {

namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kGray = "\033[90m";
constexpr std::string_view kCyan = "\033[36m";
constexpr std::string_view kRed = "\033[31m";

std::string_view LevelAbbrev(std::string_view name) {
  if (name == "trace") return "TRC";
  if (name == "debug") return "DBG";
  if (name == "info") return "INF";
  if (name == "warn") return "WRN";
  if (name == "error") return "ERR";
  if (name == "fatal") return "FTL";
  if (name == "panic") return "PNC";
  return "???";
}

std::string_view LevelColour(std::string_view name) {
  if (name == "trace") return "\033[35m";
  if (name == "debug") return "\033[33m";
  if (name == "info") return "\033[32m";
  if (name == "warn") return "\033[31m";
  return "\033[1m\033[31m";  // error, fatal, panic
}

// Empty text needs no quotes, so an empty string value shows as "key=" with nothing after it.
bool NeedsQuotes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the "< 0x20" test;
    // the cast keeps non-ASCII words unquoted.
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f || c == ' ' || c == '"' || c == '\\';
  });
}

std::string ValueText(const nlohmann::ordered_json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where dump's default would throw.
  if (!value.is_string())
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto& text = value.get_ref<const std::string&>();
  // JSON string escaping gives the double quotes and the backslash escapes.
  return NeedsQuotes(text) ? value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                           : text;
}

void Paint(std::string& out, std::string_view colour, std::string_view text, bool on) {
  if (on) out += colour;
  out += text;
  if (on) out += kReset;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
    case Level::Panic:
      return "panic";
    case Level::Disabled:
      break;
  }
  return "";
}

std::string Rfc3339Local(std::chrono::system_clock::time_point time) {
  time_t secs = std::chrono::system_clock::to_time_t(time);
  struct tm local {};
  localtime_r(&secs, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  // The sign is taken before labs so that both fields divide a positive number: -12600 gives '-',
  // 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  return fmt::format("{}{}{:02}:{:02}", stamp, sign, offset / 3600, (offset % 3600) / 60);
}

std::string TextLine(const nlohmann::ordered_json& record, bool colour) {
  std::string out;
  std::vector<std::string_view> parts;

  if (auto it = record.find("time"); it != record.end() && it->is_string()) {
    // The stamp is already local; the text form drops the offset and the "T".
    std::string stamp = it->get<std::string>().substr(0, 19);
    std::replace(stamp.begin(), stamp.end(), 'T', ' ');
    Paint(out, kGray, stamp, colour);
  }
  std::string level = record.value("level", "");
  if (!out.empty()) out += ' ';
  Paint(out, LevelColour(level), LevelAbbrev(level), colour);

  if (auto it = record.find("message"); it != record.end()) {
    std::string message = it->is_string() ? it->get<std::string>() : it->dump();
    if (!message.empty()) {
      out += ' ';
      out += message;
    }
  }

  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) {
    // These three are already in the line; "service" is not skipped and is sorted in with the
    // other fields.
    if (key == "level" || key == "time" || key == "message") continue;
    keys.push_back(key);
  }
  // The error comes first, the rest in key order.
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    // Two keys that are both "error" fall through to a < b, which is false, as the strict ordering
    // of std::sort requires.
    if ((a == "error") != (b == "error")) return a == "error";
    return a < b;
  });
  for (const auto& key : keys) {
    out += ' ';
    bool is_error = key == "error";
    Paint(out, is_error ? kRed : kCyan, key + "=", colour);
    std::string value = ValueText(record.at(key));
    if (is_error) {
      Paint(out, kRed, value, colour);
    } else {
      out += value;
    }
  }
  out += '\n';
  return out;
}

}  // namespace velmo::logging
