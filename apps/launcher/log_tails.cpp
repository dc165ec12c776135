#include "log_tails.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "console.h"
#include "launcher_log.h"
#include "platform/files.h"
#include "setup_check.h"

namespace velmo::launcher {

namespace {

// Where each file stood when this start began (its size); a file that has since shrunk was
// rotated and is read whole. Written before the server starts, read after it failed.
std::mutex g_marks_mu;  // guards g_marks
std::map<std::string, size_t> g_marks;

// The level a line was logged at: the first of its first three words (brackets taken off)
// that names one; empty for a line without one (a traceback's continuation, a banner).
std::string_view lineLevel(std::string_view line) {
  static constexpr std::string_view kLevels[] = {
      "TRC",   "DBG",  "INF",     "WRN",  "ERR",   "FTL",      "PNC",     // server
      "DEBUG", "INFO", "WARNING", "WARN", "ERROR", "CRITICAL", "FATAL"};  // backend
  size_t at = 0;
  for (int word = 0; word < 3; ++word) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return {};
    size_t end = line.find(' ', at);
    std::string_view token = line.substr(at, end == std::string_view::npos ? end : end - at);
    if (token.size() > 2 && token.front() == '[' && token.back() == ']') {
      token = token.substr(1, token.size() - 2);
    }
    for (auto level : kLevels) {
      if (token == level) return level;
    }
    if (end == std::string_view::npos) return {};
    at = end;
  }
  return {};
}

size_t markOf(const std::string& file) {
  std::lock_guard lock(g_marks_mu);
  auto it = g_marks.find(file);
  return it == g_marks.end() ? 0 : it->second;
}

struct TailSpec {
  const char* file;
  const char* attempting;
  const char* missingPrint;
  const char* missingLog;
  const char* unreadablePrint;
  const char* unreadableLog;
  const char* empty;
  const char* heading;
  const char* counts;
  std::vector<std::string_view> errorLevels;
  const char* errorLine;
  const char* found;
  bool portHint;
};

void showTail(const TailSpec& spec) {
  logf(fmt::runtime(spec.attempting), spec.file);
  if (pathMissing(spec.file)) {
    printLine(spec.missingPrint);
    logLine(spec.missingLog);
    return;
  }
  auto read = platform::ReadWholeFile(spec.file);
  if (!read) {
    printLine(spec.unreadablePrint);
    logf(fmt::runtime(spec.unreadableLog),
         fmt::format("read {}: {}", spec.file, std::strerror(read.error())));
    return;
  }
  // Only this start's lines: what earlier runs wrote (old ingestion failures, an old port
  // clash) says nothing about why this start failed.
  const size_t mark = markOf(spec.file);
  const std::string content = mark <= read->size() ? read->substr(mark) : *read;
  const std::vector<std::string> pieces = base::Split(content, '\n');
  const size_t first = pieces.size() > 30 ? pieces.size() - 30 : 0;

  if (base::TrimSpace(content).empty()) {
    logLine(spec.empty);
  } else {
    const std::string rule = "  " + std::string(57, '-');
    std::string text = "\n" + std::string(spec.heading) + "\n" + rule + "\n";
    for (size_t i = first; i < pieces.size(); ++i) {
      std::string_view piece = base::TrimSpace(pieces[i]);
      if (!piece.empty()) text += fmt::format("  {}\n", piece);
    }
    text += rule + "\n\n";
    print(text);
    if (launcherLogOpen()) {
      logf(fmt::runtime(spec.counts), pieces.size(), pieces.size() - first);
      int errors = 0;
      // A line's level says whether it is an error, not the words in it (a file named
      // error.rs in an INF line is none).
      for (const auto& piece : pieces) {
        const auto level = lineLevel(piece);
        if (std::find(spec.errorLevels.begin(), spec.errorLevels.end(), level) !=
            spec.errorLevels.end()) {
          logf(fmt::runtime(spec.errorLine), base::TrimSpace(piece));
          ++errors;
        }
      }
      if (errors > 0) logf(fmt::runtime(spec.found), errors);
    }
  }

  if (!spec.portHint) return;
  for (const auto& piece : pieces) {
    if (piece.find("Qdrant port already in use") == std::string::npos) continue;
    std::string text = "\033[31m\033[1m  QDRANT INIT ERROR: PORT IN USE\033[0m\n";
    text += "\033[33m  A Qdrant instance is already running on 127.0.0.1:6333.\033[0m\n";
    if (auto line = base::TrimSpace(piece); !line.empty())
      text += fmt::format("\033[33m  {}\033[0m\n", line);
    text += "\033[33m  Please stop the existing Qdrant process and restart Velmo.\033[0m\n";
    text +=
        "\033[33m  Or set DATA_DOCUMENTS_QDRANT_SHARED=true to use the shared instance.\033[0m\n";
    text += "\n";
    print(text);
    return;
  }
}

}  // namespace

void markLogTailsStart() {
  std::lock_guard lock(g_marks_mu);
  for (const char* file : {"logs/velmo-go.log", "logs/velmo-python.log"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    g_marks[file] = ec ? 0 : static_cast<size_t>(size);
  }
}

void showGoLogs() {
  static const TailSpec spec{
      "logs/velmo-go.log",
      "Attempting to read Go logs from: {}",
      "  (Go log file not found at logs/velmo-go.log)",
      "Go log file does not exist",
      "  (Could not read Go log file)",
      "Failed to read Go log file: {}",
      "Go log file is empty",
      "  Go Server Log (last 30 lines):",
      "Go log file contains {} total lines, showing last {}",
      {"ERR", "FTL", "PNC"},
      "GO-ERROR: {}",
      "Found {} error lines in Go logs",
      false,
  };
  showTail(spec);
}

void showPythonLogs() {
  static const TailSpec spec{
      "logs/velmo-python.log",
      "Attempting to read Python logs from: {}",
      "  (Python log file not found at logs/velmo-python.log)",
      "Python log file does not exist - service may not have started",
      "  (Could not read Python log file)",
      "Failed to read Python log file: {}",
      "Python log file is empty",
      "  Python Service Log (last 30 lines):",
      "Python log file contains {} total lines, showing last {}",
      {"ERROR", "CRITICAL", "FATAL"},
      "PYTHON-ERROR: {}",
      "Found {} error lines in Python logs",
      true,
  };
  showTail(spec);
}

}  // namespace velmo::launcher
