// The log panes' line fragments and the log file download.
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <limits>

#include "base/path.h"
#include "config/env.h"
#include "http/reply.h"
#include "ingestion/log_watcher.h"
#include "services/service_manager.h"
#include "webui/frame/reply.h"
#include "webui/frame/static_files.h"
#include "webui/status/status_handlers.h"
#include "webui/status/status_view.h"

namespace velmo::webui {

namespace {

constexpr int64_t kDefaultLimit = 100;

int64_t offsetParam(const http::Request& req) {
  const std::string text = req.get_param_value("offset");
  if (text.empty()) return 0;
  return parseDecimal(text).value_or(0);
}

int limitParam(const http::Request& req) {
  const std::string text = req.get_param_value("limit");
  if (text.empty()) return kDefaultLimit;
  const int64_t limit = parseDecimal(text).value_or(0);
  if (limit < 0) return 0;
  return limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
}

// Sends one file as a download: 404 when missing, 403 when unreadable, Last-Modified with
// If-Modified-Since honoured; a single byte Range is cut by the server (206).
void sendLogFile(const http::Request& req, http::Response& res, const std::string& path,
                 std::string_view service) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return http::Error(res, "Log file not found", 404);
  }
  if (::access(path.c_str(), R_OK) != 0) return http::Error(res, "Log file not readable", 403);
  // Sent from the file as the client reads it: a download held by a slow reader costs no copy of
  // the log. The reply carries the file as long as it was when opened.
  auto file = http::FileBody::Open(path);
  if (!file) return http::Error(res, "Failed to read log file", 500);
  const std::string modified = httpDate((*file)->modified());
  res.set_header("Last-Modified", modified);
  res.set_header("Content-Disposition", fmt::format("attachment; filename={}.log", service));
  if (req.get_header_value("If-Modified-Since") == modified) {
    res.status = 304;
    return;
  }
  res.status = req.ranges.empty() ? 200 : 206;
  res.set_file_content(std::move(*file), "text/plain");
}

// "2026-12-17 13:05:24,961 [INFO] " as the backend's logging writes it.
const re2::RE2& backendPrefix() {
  static const re2::RE2 re(
      R"(^\d{4}-\d{2}-\d{2}[ T](\d{2}:\d{2}:\d{2})(?:[,.]\d+)? \[[A-Za-z]+\] ?)");
  return re;
}

}  // namespace

views::LogEntry displayedLogLine(std::string_view service, const services::LogLine& line) {
  views::LogEntry entry{line.Timestamp, line.Level, line.Message, line.Color};
  if (service != "python") return entry;
  re2::StringPiece input(line.Message.data(), line.Message.size());
  std::string clock;
  if (re2::RE2::Consume(&input, backendPrefix(), &clock)) {
    entry.Timestamp = std::move(clock);
    entry.Message.assign(input.data(), input.size());
  }
  return entry;
}

std::optional<int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  int64_t value = 0;
  // The sign stays on the text so that the smallest value parses too.
  const std::string signedText = (negative ? "-" : "") + std::string(digits);
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return value;
}

std::string serverLogFile() {
  return base::JoinPath(config::getenv("LOGGING_LOG_DIRECTORY", "logs"), "velmo-go.log");
}

std::string backendLogFile(const std::string& rootDir) {
  return ingestion::backendLogFiles(rootDir).front();
}

void logsHandler(const http::Request& req, http::Response& res, const Console& c,
                 std::string_view service) {
  const int64_t offset = offsetParam(req);
  const int limit = limitParam(req);
  std::vector<services::LogLine> lines;
  if (c.manager != nullptr && limit > 0) lines = c.manager->GetLogs(service, offset, limit);

  // A follower continues after the last line it got; lines before the oldest kept one are
  // gone, so counting returned lines from the asked offset would repeat or skip lines.
  const int64_t next = lines.empty() ? offset : lines.back().Offset + 1;
  res.set_header(
      "HX-Trigger",
      fmt::format(R"({{"updateOffset": {{"service": "{}", "offset": {}}}}})", service, next));
  res.set_header("Cache-Control", "no-store");

  views::Html w(lines.size() * 160);
  for (const auto& line : lines) {
    views::LogLine(w, displayedLogLine(service, line));
  }
  writeHTML(res, 200, std::move(w).str());
}

void logsDownloadHandler(const http::Request& req, http::Response& res, const Console& c) {
  const std::string service = req.get_param_value("service");
  if (service != "go" && service != "python") return http::Error(res, "Invalid service", 400);
  c.logger.Info()
      .Str("service", service)
      .Str("remote_addr", req.remote_addr)
      .Msg("Log download request");
  sendLogFile(req, res, service == "go" ? serverLogFile() : backendLogFile(c.cfg.RootDir), service);
}

}  // namespace velmo::webui
