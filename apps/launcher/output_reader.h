// Reading the server's two output streams into the launcher log, line by line, until they end.
// A line is at most 1 MiB: a longer one is cut there with a mark and the rest of it skipped, and
// reading goes on, so the server never blocks on a full pipe and one runaway line costs nothing
// further.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::launcher {

inline constexpr size_t kMaxLineBytes = 1024 * 1024;
inline constexpr std::string_view kCutMark = " [... line cut at 1 MiB]";

// The line without its escape sequences: each escape character goes together with every byte
// after it up to and including the next ASCII letter.
std::string stripAnsi(std::string_view line);

// Splits bytes into lines: the line break and a carriage return before it are removed; a line
// longer than the limit is delivered cut (cut = true) and its rest is skipped.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line, bool cut)>;
  explicit LineSplitter(Sink sink, size_t limit = kMaxLineBytes)
      : sink_(std::move(sink)), limit_(limit) {}
  void Feed(std::string_view bytes);
  // The stream has ended: a last line without a line break is delivered.
  void Finish();

 private:
  void Deliver();

  Sink sink_;
  size_t limit_;
  std::string line_;
  bool skipping_ = false;  // the rest of a cut line
};

// The last lines the server wrote to its standard error, for the report after an error exit.
class StderrCapture {
 public:
  void Add(std::string_view line);
  std::vector<std::string> Lines() const;

 private:
  static constexpr size_t kKeep = 20;
  mutable std::mutex mu_;  // guards lines_
  std::deque<std::string> lines_;
};

// Reads fd until it ends (and closes it). Each line that mentions ERROR, FATAL, CRITICAL,
// STARTING, STOPPED, FAILED or SHUTDOWN (any letter case) is printed as it came; every line is
// logged as "[tag] line" without colour codes. With a capture, every line is kept there too.
void streamOutputWithLogging(int fd, const std::string& tag, StderrCapture* capture = nullptr);

// The line cut so that no UTF-8 character is split, with the mark.
std::string cutLine(std::string_view line, size_t limit);

}  // namespace velmo::launcher
