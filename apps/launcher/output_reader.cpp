/*
 * Turns the bytes of a pipe into log lines. streamOutputWithLogging reads blocks until the stream
 * ends or a read fails and feeds them to a LineSplitter, which keeps an unfinished line between
 * blocks and hands each finished one to the sink. The sink runs inside Feed and Finish on the
 * reading thread, while StderrCapture takes its own lock so that its lines can be fetched from
 * another thread.
 */
#include "output_reader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "console.h"
#include "launcher_log.h"

namespace velmo::launcher {

namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool worthPrinting(std::string_view line) {
  static constexpr std::array<std::string_view, 7> kWords = {
      "ERROR", "FATAL", "CRITICAL", "STARTING", "STOPPED", "FAILED", "SHUTDOWN"};
  std::string upper(line);
  // std::toupper is undefined for negative values, so bytes of non-ASCII characters must go
  // through unsigned char.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return upper.find(w) != std::string::npos; });
}

}  // namespace

// "\033[31mred\033[0m" gives "red": each m ends its sequence and is dropped with it. A sequence
// that no letter ends swallows the rest of the line.
std::string stripAnsi(std::string_view line) {
  if (line.find('\033') == std::string_view::npos) return std::string(line);
  std::string out;
  out.reserve(line.size());
  bool inEscape = false;
  for (char c : line) {
    if (inEscape) {
      if (isAsciiLetter(c)) inEscape = false;
    } else if (c == '\033') {
      inEscape = true;
    } else {
      out += c;
    }
  }
  return out;
}

std::string cutLine(std::string_view line, size_t limit) {
  std::string out(base::Utf8Prefix(line, limit));
  out += kCutMark;
  return out;
}

void LineSplitter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view segment = bytes.substr(0, nl);
    if (!skipping_) {
      // One byte beyond the limit stays possible: the carriage return before a line break.
      size_t room = limit_ + 1 - line_.size();
      // line_ holds at most limit_ + 1 bytes here, so room cannot wrap below zero. With a limit of
      // 4, a held "abcd\r" leaves room 0: a line break next delivers "abcd" whole, any other byte
      // cuts the line.
      if (segment.size() > room) {
        line_.append(segment.substr(0, room));
        sink_(cutLine(line_, limit_), true);
        line_.clear();
        skipping_ = true;
      } else {
        line_.append(segment);
      }
    }
    if (nl == std::string_view::npos) return;
    if (skipping_) {
      skipping_ = false;
    } else {
      Deliver();
    }
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish() {
  // A cut line was delivered when it passed the limit, so its skipped rest must not come out as
  // another line.
  if (!skipping_ && !line_.empty()) Deliver();
  line_.clear();
  skipping_ = false;
}

void LineSplitter::Deliver() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (line_.size() > limit_) {
    sink_(cutLine(line_, limit_), true);
  } else {
    sink_(line_, false);
  }
  line_.clear();
}

void StderrCapture::Add(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  if (lines_.size() > kKeep) lines_.pop_front();
}

std::vector<std::string> StderrCapture::Lines() const {
  std::lock_guard lock(mu_);
  // A copy, so the caller can walk the lines without the lock.
  return {lines_.begin(), lines_.end()};
}

void streamOutputWithLogging(int fd, const std::string& tag, StderrCapture* capture) {
  LineSplitter splitter([&](std::string_view line, bool) {
    // Into the log file, the log line below is the one copy.
    if (worthPrinting(line) && !consoleIsLog()) printLine(line);
    logf("[{}] {}", tag, stripAnsi(line));
    if (capture) capture->Add(line);
  });
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logf("[{}] Scanner error: read: {}", tag, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    splitter.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  // This also runs after a read error, so a partial line received before it still reaches the log.
  splitter.Finish();
  ::close(fd);
}

}  // namespace velmo::launcher
