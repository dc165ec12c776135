/*
 * Turns the server's log text into lines held in a ring and serves them by offset.
 * LogWriter::Write cuts text into lines, strips colour codes, finds the level, makes JSON records
 * readable and passes the result to RingBuffer::Append, which shortens, stamps and stores it.
 * Readers poll GetLines with the offset they want next. Writers take the buffer's lock
 * exclusively, readers share it.
 */
#include "services/ring_buffer.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace velmo::services {

namespace {

std::string localClock() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::array<char, 16> buf{};
  std::strftime(buf.data(), buf.size(), "%H:%M:%S", &tm);
  return buf.data();
}

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

const re2::RE2& levelRegex() {
  // The word boundaries keep "INF" from matching inside "information". The static is compiled
  // once, at the first call.
  static const re2::RE2 re(R"((?i)\b(DEBUG|DBG|INF|INFO|WARN|WRN|ERROR|ERR|FATAL|FTL)\b)");
  return re;
}

std::string keptMessage(std::string_view message) {
  if (message.size() <= RingBuffer::kMaxLineBytes) return std::string(message);
  // The limits are 6144 bytes for the head and 1024 for the tail: 10000 bytes of ASCII lose 2832.
  // The mark counts from the real sizes of both pieces, so it stays right when a piece comes out
  // shorter than its limit.
  std::string_view head = base::Utf8Prefix(message, RingBuffer::kMaxLineBytes * 3 / 4);
  std::string_view tail = base::Utf8Suffix(message, RingBuffer::kMaxLineBytes / 8);
  return fmt::format("{} …[{} bytes cut]… {}", head, message.size() - head.size() - tail.size(),
                     tail);
}

}  // namespace

std::string colorForLevel(std::string_view level) {
  if (level == "INFO") return "ansi-green";
  if (level == "WARN" || level == "WARNING") return "ansi-yellow";
  if (level == "DEBUG") return "ansi-cyan";
  if (level == "ERROR" || level == "CRITICAL") return "ansi-red";
  return "ansi-gray";
}

// A size below 1 becomes 1, so the remainders taken with size_ never divide by zero.
RingBuffer::RingBuffer(int size)
    : lines_(static_cast<size_t>(std::max(size, 1))), size_(std::max(size, 1)) {}

void RingBuffer::Append(std::string_view level, std::string_view message) {
  // The text is prepared before the lock is taken, which keeps the exclusive section short. Only
  // the offset has to wait, since it depends on the count under the lock.
  LogLine line{localClock(), std::string(level), keptMessage(message), colorForLevel(level), 0};
  std::unique_lock lock(mu_);
  line.Offset = count_;
  lines_[static_cast<size_t>(head_)] = std::move(line);
  head_ = (head_ + 1) % size_;
  ++count_;
}

std::vector<LogLine> RingBuffer::GetLines(int64_t since, int max) const {
  std::shared_lock lock(mu_);
  // A reader that is up to date asks with since equal to the count and gets nothing.
  if (since >= count_ || max < 1) return {};
  int64_t kept = std::min<int64_t>(size_, count_);
  int64_t oldest = count_ - kept;
  // With size 1000 and count 1003 the oldest kept offset is 3; since 1001 skips 998 lines and
  // leaves two, in slots 1 and 2. A since older than the oldest line starts at the oldest.
  int64_t skip = since > oldest ? since - oldest : 0;
  if (skip >= kept) return {};
  int64_t n = std::min<int64_t>(max, kept - skip);
  std::vector<LogLine> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t off = oldest + skip; off < oldest + skip + n; ++off) {
    out.push_back(lines_[static_cast<size_t>(off % size_)]);
  }
  return out;
}

int64_t RingBuffer::GetCount() const {
  std::shared_lock lock(mu_);
  return count_;
}

void RingBuffer::Clear() {
  std::unique_lock lock(mu_);
  std::fill(lines_.begin(), lines_.end(), LogLine{});
  // Both go back to 0 together, because Append writes at head_ while GetLines looks in slot offset
  // % size_; the two agree only while head_ equals count_ % size_.
  head_ = 0;
  count_ = 0;
}

std::pair<std::string, std::string> detectLevelAndMessage(std::string_view line) {
  re2::StringPiece input(line.data(), line.size());
  re2::StringPiece match[2];
  if (!levelRegex().Match(input, 0, input.size(), re2::RE2::UNANCHORED, match, 2)) {
    return {"INFO", std::string(trimBlanks(line))};
  }
  std::string word(match[1].data(), match[1].size());
  for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (word == "DBG") word = "DEBUG";
  if (word == "INF") word = "INFO";
  if (word == "WRN") word = "WARN";
  if (word == "ERR") word = "ERROR";
  if (word == "FTL") word = "FATAL";

  size_t end = static_cast<size_t>(match[1].data() - line.data()) + match[1].size();
  // A level word that ends the line leaves no text after it, so the whole line is kept as the
  // message.
  if (end >= line.size()) return {word, std::string(trimBlanks(line))};
  std::string_view rest = trimBlanks(line.substr(end));
  // Drops separators after the level: "12:00 WRN | disk full" gives "WARN" and "disk full".
  while (!rest.empty() && (rest.front() == ':' || rest.front() == '|' || rest.front() == '>')) {
    rest.remove_prefix(1);
  }
  return {word, std::string(trimBlanks(rest))};
}

LogWriter::LogWriter(std::shared_ptr<RingBuffer> buffer)
    : buffer_(std::move(buffer)), ansiRegex_(std::make_unique<re2::RE2>(R"(\x1b\[[0-9;]*m)")) {}

// Defined here because the header only declares re2::RE2, and deleting ansiRegex_ needs the
// complete type.
LogWriter::~LogWriter() = default;

std::optional<std::string> readableRecord(std::string_view line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object test below.
  // The ordered type keeps the fields in the order they were written.
  auto record = nlohmann::ordered_json::parse(line, nullptr, false);
  if (!record.is_object() || !record.contains("message") || !record["message"].is_string()) {
    return std::nullopt;
  }
  std::string out = record["message"].get<std::string>();
  for (const auto& [key, value] : record.items()) {
    if (key == "message" || key == "level" || key == "time" || key == "service") continue;
    out += ' ';
    out += key;
    out += '=';
    // Strings go in without quotes, other values as compact JSON: a message "slow" with ms 12
    // reads "slow ms=12". The replace handler stops invalid UTF-8 from throwing.
    out += value.is_string() ? value.get<std::string>()
                             : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out;
}

base::Status LogWriter::Write(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string piece(text.substr(start, nl - start));
    start = nl + 1;
    if (piece.empty()) continue;
    re2::RE2::GlobalReplace(&piece, *ansiRegex_, "");
    // The level is taken from the raw piece, since the readable form leaves that field out.
    auto [level, message] = detectLevelAndMessage(piece);
    // The logger hands over one JSON record a line; the rest of the JSON after the level's value
    // would be unreadable in the console, so a record shows as its message and fields.
    if (auto readable = readableRecord(piece)) message = std::move(*readable);
    buffer_->Append(level, message);
  }
  return {};
}

std::shared_ptr<LogWriter> NewLogWriter(std::shared_ptr<RingBuffer> buffer) {
  return std::make_shared<LogWriter>(std::move(buffer));
}

}  // namespace velmo::services
