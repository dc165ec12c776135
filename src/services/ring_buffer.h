// Fixed-size in-memory buffers of captured log lines ("go": the server's own records, "python":
// the backend's output). Offsets run from 0 and are never reused; the line with offset o lives in
// slot o % size. Each buffer guards itself with its own reader-writer lock and hands out copies.
// LogWriter is a logger output that turns the server's records into "go" lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "logging/logger.h"

namespace re2 {
class RE2;
}

namespace velmo::services {

struct LogLine {
  std::string Timestamp;  // local capture time, "HH:MM:SS"
  std::string Level;
  std::string Message;
  std::string Color;  // CSS class of the level
  int64_t Offset = 0;
};

// "ansi-green" and friends; the level is compared exactly.
std::string colorForLevel(std::string_view level);

class RingBuffer {
 public:
  static constexpr int kDefaultSize = 1000;
  // A longer message keeps its start and its end, which carry what readers look for (the level,
  // a job's tag, the outcome), with a mark giving the number of bytes cut from the middle; so a
  // full buffer holds a bounded amount of text.
  static constexpr size_t kMaxLineBytes = 8192;

  explicit RingBuffer(int size = kDefaultSize);

  void Append(std::string_view level, std::string_view message);
  // Kept lines with Offset >= since, oldest first, at most max.
  [[nodiscard]] std::vector<LogLine> GetLines(int64_t since, int max) const;
  // The offset the next line will get.
  [[nodiscard]] int64_t GetCount() const;
  void Clear();

 private:
  mutable std::shared_mutex mu_;  // guards lines_, head_, count_
  std::vector<LogLine> lines_;
  const int size_;
  int head_ = 0;
  int64_t count_ = 0;
};

// Level word and message of one captured server line: the leftmost whole word among
// DEBUG/DBG/INF/INFO/WARN/WRN/ERROR/ERR/FATAL/FTL (any case) gives the level, the text after it
// the message; no such word: "INFO" and the whole trimmed line.
std::pair<std::string, std::string> detectLevelAndMessage(std::string_view line);

// A JSON log record as a person reads it: its message, then its other fields as key=value
// (time, level and service left out: the line shows them already). Nothing for other text.
std::optional<std::string> readableRecord(std::string_view line);

class LogWriter : public logging::Output {
 public:
  explicit LogWriter(std::shared_ptr<RingBuffer> buffer);
  ~LogWriter() override;

  // Splits at line feeds, strips colour escapes, appends each non-empty piece. Never fails.
  base::Status Write(std::string_view text) override;

 private:
  std::shared_ptr<RingBuffer> buffer_;
  std::unique_ptr<re2::RE2> ansiRegex_;
};

std::shared_ptr<LogWriter> NewLogWriter(std::shared_ptr<RingBuffer> buffer);

}  // namespace velmo::services
