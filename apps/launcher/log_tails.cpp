#include "log_tails.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "console.h"
#include "launcher_log.h"
#include "platform/files.h"
#include "setup_check.h"

namespace velmo::launcher {

namespace {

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
  std::vector<std::string> errorWords;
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
  const std::string& content = *read;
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
      for (const auto& piece : pieces) {
        for (const auto& word : spec.errorWords) {
          if (piece.find(word) != std::string::npos) {
            logf(fmt::runtime(spec.errorLine), base::TrimSpace(piece));
            ++errors;
            break;
          }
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
      {"ERROR", "FATAL", "error"},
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
      {"ERROR", "FATAL", "CRITICAL"},
      "PYTHON-ERROR: {}",
      "Found {} error lines in Python logs",
      true,
  };
  showTail(spec);
}

}  // namespace velmo::launcher
