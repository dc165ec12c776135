#include "ingestion/log_watcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/path.h"
#include "config/env.h"
#include "ingestion/job_state.h"
#include "ingestion/log_patterns.h"

namespace velmo::ingestion {
namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view trimBlanks(std::string_view s) {
  const auto begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

std::string_view trimQuotes(std::string_view s) {
  const auto begin = s.find_first_not_of("\"'");
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of("\"'");
  return s.substr(begin, end - begin + 1);
}

std::string_view lastPathElement(std::string_view s) {
  const auto slash = s.find_last_of("/\\");
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// A decimal integer that fits in int64; anything else is "not a number".
std::optional<int64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Digits only; values beyond int64 saturate (progress percentages are clamped anyway).
int64_t parseSaturated(std::string_view s) {
  if (auto v = parseNumber(s)) return *v;
  return std::numeric_limits<int64_t>::max();
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

base::Error errnoError(std::string_view what, const std::string& path) {
  return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// The first match of a pattern with up to four groups; an absent group has a null data().
struct Match {
  std::array<re2::StringPiece, 4> groups{};
  [[nodiscard]] std::string_view group(int i) const {
    return {groups.at(i).data(), groups.at(i).size()};
  }
  [[nodiscard]] bool has(int i) const { return groups.at(i).data() != nullptr; }
};

std::optional<Match> find(int pattern, std::string_view text) {
  const re2::RE2& re = ingestionLogPattern(pattern);
  const int n = re.NumberOfCapturingGroups() + 1;
  Match m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED,
                m.groups.data(), n)) {
    return std::nullopt;
  }
  return m;
}

// The message of a backend line: the JSON log's `message` (else `msg`) when the line is such a
// record, else the whole line.
std::string messageOf(std::string_view line) {
  if (!line.starts_with("{")) return std::string(line);
  auto doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::string(line);
  std::string message;
  std::string msg;
  for (auto [key, out] : {std::pair{"message", &message}, std::pair{"msg", &msg}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::string(line);
    *out = it->get<std::string>();
  }
  if (!message.empty()) return message;
  if (!msg.empty()) return msg;
  return std::string(line);
}

std::string_view chunkWord(int64_t n) { return n == 1 ? "chunk" : "chunks"; }

constexpr std::string_view kDetailsKey = " details=";

// A folder job's end line without its trailing " details={...}" (counted separately).
std::string_view withoutDetails(std::string_view message) {
  const auto at = message.find(kDetailsKey);
  return at == std::string_view::npos ? message : message.substr(0, at);
}

int64_t countIn(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_number_integer() ? std::max<int64_t>(0, it->get<int64_t>()) : 0;
}

// The counts a folder job's end line gives: its " details=" JSON object (with the failed files
// and their reasons), else its "(A ingested, B skipped, C failed" summary.
std::optional<jobs::FileCounts> folderCounts(std::string_view message) {
  if (const auto at = message.find(kDetailsKey); at != std::string_view::npos) {
    auto doc = nlohmann::json::parse(message.substr(at + kDetailsKey.size()), nullptr,
                                     /*allow_exceptions=*/false);
    if (doc.is_object()) {
      jobs::FileCounts counts{countIn(doc, "ingested"),
                              countIn(doc, "skipped"),
                              countIn(doc, "failed"),
                              {},
                              countIn(doc, "failed_not_listed"),
                              {},
                              countIn(doc, "skipped_not_listed")};
      for (auto [key, out] : {std::pair{"failed_files", &counts.FailedFiles},
                              std::pair{"skipped_files", &counts.SkippedFiles}}) {
        auto files = doc.find(key);
        if (files == doc.end() || !files->is_array()) continue;
        for (const auto& f : *files) {
          if (!f.is_object()) continue;
          auto text = [&f](const char* field) {
            auto it = f.find(field);
            return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
          };
          out->push_back({text("name"), text("reason")});
        }
      }
      return counts;
    }
  }
  static const re2::RE2 kSummary(R"((\d+) ingested, (\d+) skipped, (\d+) failed)");
  int64_t ingested = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  if (re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), kSummary, &ingested,
                             &skipped, &failed)) {
    return jobs::FileCounts{ingested, skipped, failed, {}, failed};
  }
  return std::nullopt;
}

// The backend's text log puts "2026-12-17 23:08:45,981 [ERROR] velmo: " before each message.
std::string_view withoutLogPrefix(std::string_view message) {
  static const re2::RE2 kPrefix(
      R"(^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(?:[.,]\d+)?Z?\s+\[[A-Za-z]+\]\s+[\w.-]+:\s*)");
  re2::StringPiece rest(message.data(), message.size());
  if (re2::RE2::Consume(&rest, kPrefix)) return {rest.data(), rest.size()};
  return message;
}

// The backend's own reason in a file job's failure line: the message without the log line's
// prefix, the words up to its "[job=…]" tag and the file's path or name that follows it.
std::string_view fileFailureReason(std::string_view message,
                                   std::initializer_list<std::string_view> names) {
  std::string_view reason = withoutLogPrefix(message);
  const auto close = reason.find("]: ");
  if (close == std::string_view::npos || reason.find("[job=") > close) return reason;
  reason.remove_prefix(close + 3);
  for (auto name : names) {
    for (auto form : {name, lastPathElement(name)}) {
      if (!form.empty() && reason.starts_with(form) &&
          reason.substr(form.size()).starts_with(": ")) {
        reason.remove_prefix(form.size() + 2);
        return reason;
      }
    }
  }
  return reason;
}

// Why a file job was skipped: the parenthesised reason that ends its line
// "... [job=…]: name (reason)", matched from the end, so that parentheses in the name or inside
// the reason do not cut it; empty when the line gives none.
std::string_view skipReason(std::string_view message) {
  const auto close = message.find("]: ");
  if (close == std::string_view::npos || message.find("[job=") > close) return {};
  const std::string_view rest = message.substr(close + 3);
  if (!rest.ends_with(')')) return {};
  int depth = 0;
  for (size_t i = rest.size(); i-- > 0;) {
    if (rest[i] == ')') {
      ++depth;
    } else if (rest[i] == '(' && --depth == 0) {
      if (i == 0 || rest[i - 1] != ' ') return {};
      return rest.substr(i + 1, rest.size() - i - 2);
    }
  }
  return {};
}

class LineMatcher {
 public:
  LineMatcher(jobs::JobTracker& tracker, const WatchTarget& target, std::string message)
      : tracker_(tracker), t_(target), message_(std::move(message)) {
    auto job = tracker_.GetJob(t_.jobID);
    secondName_ = job ? job->FileName : std::string();
    displayName_ = (t_.jobType == "file" && !secondName_.empty()) ? secondName_ : t_.expectedName;
  }

  bool Apply() {
    if (!t_.backendJobID.empty() && applyJobIdRules()) return true;
    if (t_.jobType == "file") return applyFileRules();
    if (t_.jobType == "directory") return applyDirectoryRules();
    if (t_.jobType == "backup") return applyProgressRule(kBackupProgress);
    if (t_.jobType == "restore") return applyProgressRule(kRestoreProgress);
    return false;
  }

 private:
  bool jobIdMatches(int pattern) const {
    auto m = find(pattern, message_);
    return m && m->group(1) == t_.backendJobID;
  }

  bool complete(const std::string& text) {
    (void)tracker_.CompleteJob(t_.jobID, text);
    return true;
  }
  bool fail(const std::string& text) {
    (void)tracker_.FailJob(t_.jobID, text);
    return true;
  }
  // A file job's end, counted as its one file, so that a batch can sum its members.
  bool fileIngested() {
    (void)tracker_.SetCounts(t_.jobID, {.Ingested = 1});
    return complete("Successfully ingested " + displayName_);
  }
  // Skipped as already ingested, or (one of a folder's files) as a kind that is not read.
  bool fileSkipped() {
    const std::string_view reason = skipReason(message_);
    if (reason.empty() || reason.starts_with("unchanged") ||
        reason.find("already ingested") != std::string_view::npos) {
      (void)tracker_.SetCounts(t_.jobID, {.Skipped = 1});
      return complete("Skipped (already ingested) " + displayName_);
    }
    jobs::FileCounts counts{.Skipped = 1};
    counts.SkippedFiles.push_back({displayName_, std::string(reason)});
    (void)tracker_.SetCounts(t_.jobID, std::move(counts));
    return complete(fmt::format("Skipped {}: {}", displayName_, reason));
  }
  // The reason alone, in the backend's words: the log line around it means nothing on a card.
  bool fileFailed() {
    const std::string reason(fileFailureReason(message_, {t_.expectedName, secondName_}));
    jobs::FileCounts counts{.Failed = 1};
    counts.FailedFiles.push_back({displayName_, reason});
    (void)tracker_.SetCounts(t_.jobID, std::move(counts));
    return fail(fmt::format("Ingestion failed for {}: {}", displayName_, reason));
  }
  // A folder job's end: with counts it tells what happened to its files; "Successfully" only
  // when every file was ingested.
  bool folderCompleted() {
    auto counts = folderCounts(message_);
    std::string text = "Successfully ingested directory " + t_.expectedName;
    if (counts) {
      if (!counts->AllIngested()) text = jobs::ProcessedFilesText(*counts);
      (void)tracker_.SetCounts(t_.jobID, *counts);
    }
    return complete(text);
  }
  bool folderFailed() {
    if (auto counts = folderCounts(message_)) (void)tracker_.SetCounts(t_.jobID, *counts);
    return fail("Ingestion failed: " + std::string(withoutDetails(message_)));
  }
  void progress(int64_t percent, const std::string& text, std::string_view stage) {
    (void)tracker_.UpdateProgress(t_.jobID, percent, text);
    (void)tracker_.UpdateStage(t_.jobID, stage);
  }

  bool applyJobIdRules() {
    if (t_.jobType == "restore") {
      // The backend's own failure line; the card shows its reason, not the log line.
      if (jobIdMatches(kJobFailedFile)) {
        return fail("Restore failed: " + std::string(fileFailureReason(message_, {})));
      }
      return false;
    }
    if (t_.jobType == "file") {
      if (jobIdMatches(kJobCompletedFile)) return fileIngested();
      if (jobIdMatches(kJobSkipped)) return fileSkipped();
      if (jobIdMatches(kJobFailedFile)) return fileFailed();
    } else if (t_.jobType == "directory") {
      if (jobIdMatches(kJobCompletedDir)) return folderCompleted();
      if (jobIdMatches(kJobFailedDir)) return folderFailed();
    }
    return false;
  }

  bool namesFile(int pattern) const {
    auto m = find(pattern, message_);
    if (!m) return false;
    return matchesIngestedFile(t_.expectedName, m->group(1)) ||
           matchesIngestedFile(secondName_, m->group(1));
  }

  bool applyFileRules() {
    if (namesFile(kBgCompleted)) return fileIngested();
    if (namesFile(kBgSkipped)) return fileSkipped();
    if (namesFile(kBgFailed)) return fileFailed();
    if (namesFile(kProcessingDocument)) progress(22, "Extracting text content...", "extracting");
    applyStepRules();

    if (namesFile(kIngestionComplete)) return fileIngested();
    if (namesFile(kSuccessfullyIngested)) return fileIngested();
    if (namesFile(kAlreadyIngested)) return fileSkipped();
    if (namesFile(kSameContentIngested)) return fileSkipped();
    if (namesFile(kFileError)) return fileFailed();
    return false;
  }

  // The step lines name no file: every watched file job moves on them (the job tag, where a
  // line has one, has already kept out other jobs' lines).
  void applyStepRules() {
    if (auto m = find(kDoclingStep, message_)) {
      if (auto step = parseNumber(m->group(1))) {
        // Saturate before the arithmetic: the step comes from outside.
        const int64_t p = *step >= 11 ? 65 : std::min<int64_t>(22 + 4 * *step, 65);
        progress(p, fmt::format("Extracting text (pass {})...", *step), "extracting");
      }
    }
    if (auto m = find(kDoclingPage, message_)) {
      if (auto page = parseNumber(m->group(1))) {
        const bool hasTotal = m->has(2) && !m->group(2).empty();
        if (!hasTotal) {
          const int64_t p = *page >= 7 ? 72 : *page + 65;
          progress(p, fmt::format("Splitting into chunks (page {})...", *page), "chunking");
        } else if (auto total = parseNumber(m->group(2)); total && *total > 0) {
          const double share = static_cast<double>(*page) / static_cast<double>(*total) * 7;
          const int64_t p =
              share >= 7 ? 72 : std::min<int64_t>(65 + static_cast<int64_t>(share), 72);
          progress(p, fmt::format("Splitting into chunks (page {}/{})...", *page, *total),
                   "chunking");
        } else {
          (void)tracker_.UpdateStage(t_.jobID, "chunking");
        }
      }
    }
    struct ChunkRule {
      int pattern;
      int64_t percent;
      const char* format;
      const char* stage;
    };
    static constexpr ChunkRule kChunkRules[] = {
        {kChunkingComplete, 74, "Split into {} {} — generating embeddings...", "embedding"},
        {kGeneratingEmbeddings, 78, "Creating search index ({} {})...", "embedding"},
        {kEmbeddingsComplete, 86, "Search index ready — storing {} {}...", "storing"},
        {kQdrantInsertComplete, 92, "Stored {} {} — finalizing...", "storing"},
    };
    for (const auto& rule : kChunkRules) {
      auto m = find(rule.pattern, message_);
      if (!m) continue;
      if (auto n = parseNumber(m->group(1))) {
        progress(rule.percent, fmt::format(fmt::runtime(rule.format), *n, chunkWord(*n)),
                 rule.stage);
      }
    }
  }

  bool namesFolder(int pattern) const {
    auto m = find(pattern, message_);
    return m && m->group(1) == t_.expectedName;
  }

  bool applyDirectoryRules() {
    if (namesFolder(kDirCompleted)) return folderCompleted();
    if (namesFolder(kDirFailed)) return folderFailed();
    if (namesFolder(kDirError)) return folderFailed();
    if (auto m = find(kFoundFiles, message_)) {
      if (auto n = parseNumber(m->group(1))) (void)tracker_.UpdateTotalFiles(t_.jobID, *n);
    }
    if (auto m = find(kFileProgress, message_)) {
      auto n = parseNumber(m->group(1));
      auto total = parseNumber(m->group(2));
      if (n && total) {
        (void)tracker_.UpdateTotalFiles(t_.jobID, *total);
        (void)tracker_.UpdateProgressWithFiles(t_.jobID, *n);
      }
    }
    return false;
  }

  bool applyProgressRule(int pattern) {
    auto m = find(pattern, message_);
    if (!m || m->group(3) != t_.backendJobID) return false;
    const int64_t percent = parseSaturated(m->group(1));
    const std::string text(m->group(2));
    // Only the end may still change a restore that failed when its backend stopped.
    (void)tracker_.UpdateProgressIfProcessing(t_.jobID, percent, text);
    if (percent > 99) return complete(text);
    return false;
  }

  jobs::JobTracker& tracker_;
  const WatchTarget& t_;
  const std::string message_;
  std::string secondName_;
  std::string displayName_;
};

// Where a watcher starts in a log file: the first whole line of its last kLogTailWindow bytes.
// A line cut at the window's edge has lost its start, and with it the "[job=…]" tag that says
// whose line it is; read as a whole line it could move any watched job.
int64_t startOfTail(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (st.st_size <= kLogTailWindow) return 0;
  const int64_t edge = st.st_size - kLogTailWindow;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return edge;
  // From the byte before the edge: when that is a line end, the edge starts a whole line.
  std::string data(static_cast<size_t>(kLogTailWindow) + 1, '\0');
  const ssize_t n = ::pread(fd.get(), data.data(), data.size(), static_cast<off_t>(edge - 1));
  if (n <= 0) return edge;
  const auto nl = std::string_view(data.data(), static_cast<size_t>(n)).find('\n');
  return nl == std::string_view::npos ? edge - 1 + n : edge + static_cast<int64_t>(nl);
}

}  // namespace

base::Result<LogChunk> readNewLogLines(const std::string& path, int64_t position) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errnoError("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errnoError("stat", path));
  const int64_t start = st.st_size < position ? 0 : position;

  std::string data(static_cast<size_t>(kMaxLogReadBytes), '\0');
  size_t filled = 0;
  while (filled < data.size()) {
    const ssize_t n = ::pread(fd.get(), data.data() + filled, data.size() - filled,
                              static_cast<off_t>(start + static_cast<int64_t>(filled)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("read", path));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  data.resize(filled);

  // A line still being written is left for the next call, which sees it whole. Only a full
  // read without any line end is taken as it is, so one endless line cannot stall the reader.
  std::string_view complete(data);
  if (const auto lastNl = complete.rfind('\n'); lastNl != std::string_view::npos) {
    complete = complete.substr(0, lastNl + 1);
  } else if (filled < static_cast<size_t>(kMaxLogReadBytes)) {
    complete = {};
  }

  LogChunk chunk;
  chunk.position = start + static_cast<int64_t>(complete.size());
  std::string_view rest = complete;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    auto piece = trimBlanks(rest.substr(0, nl));
    if (!piece.empty()) chunk.lines.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return chunk;
}

bool matchesIngestedFile(std::string_view expected, std::string_view named) {
  if (expected.empty() || named.empty()) return false;
  auto e = lastPathElement(trimQuotes(trimBlanks(expected)));
  auto n = lastPathElement(trimQuotes(trimBlanks(named)));
  // A name that ends in a separator has no file element; it names no file.
  if (e.empty() || n.empty()) return false;
  if (e == n) return true;
  const auto ed = e.rfind('.');
  const auto nd = n.rfind('.');
  if (ed == std::string_view::npos || nd == std::string_view::npos) return false;
  if (e.substr(ed) != n.substr(nd)) return false;
  return n.substr(0, nd).starts_with(e.substr(0, ed));
}

std::optional<std::string_view> jobTag(std::string_view message) {
  constexpr std::string_view kOpen = "[job=";
  const auto open = message.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const auto from = open + kOpen.size();
  const auto close = message.find(']', from);
  if (close == std::string_view::npos) return std::nullopt;
  return message.substr(from, close - from);
}

bool applyLogLine(jobs::JobTracker& tracker, const WatchTarget& target, std::string_view line) {
  const auto trimmed = trimBlanks(line);
  if (trimmed.empty()) return false;
  std::string message = messageOf(trimmed);
  // A line about another job never touches this one, whatever file or step it names: the
  // backend works on several jobs at once and tags their lines.
  if (auto tag = jobTag(message); tag && *tag != target.backendJobID) return false;
  return LineMatcher(tracker, target, std::move(message)).Apply();
}

std::vector<std::string> backendLogFiles(const std::string& rootDir) {
  std::string folder = config::getenv("LOGGING_LOG_DIRECTORY", "logs");
  if (!base::IsAbsolutePath(folder) && !rootDir.empty()) folder = base::JoinPath(rootDir, folder);
  return {base::JoinPath(folder, "velmo-python.log"), base::JoinPath(folder, "velmo-python.json")};
}

IngestionLogWatcher::IngestionLogWatcher(jobs::JobTracker& tracker, WatchTarget target,
                                         std::optional<LineSource> buffer,
                                         std::vector<std::string> files)
    : tracker_(tracker), target_(std::move(target)), buffer_(std::move(buffer)) {
  if (buffer_) {
    const int64_t count = buffer_->count();
    bufferPosition_ = count > kBufferWindow ? count - kBufferWindow : 0;
  }
  for (auto& path : files) {
    const int64_t start = startOfTail(path);
    files_.push_back({std::move(path), start});
  }
}

std::string restoreInterruptedError(std::string_view why) {
  return fmt::format(
      "{} ({}); its next start completes the restore or puts the previous data back, and this "
      "job then says which",
      kRestoreInterrupted, why);
}

bool IngestionLogWatcher::RunRound() {
  auto job = tracker_.GetJob(target_.jobID);
  if (!job) return false;
  if (job->Status != "processing") {
    if (!awaitsRestoreOutcome(*job, jobs::Clock::now())) return false;
  } else if (job->HasDeadline() && jobs::Clock::now() > job->DeadlineAt) {
    (void)tracker_.FailJob(target_.jobID, "Ingestion timed out waiting for background completion");
    return false;
  }
  return !CatchUp();
}

// Each read holds at most one window of lines or bytes; reads go on while they bring new lines,
// so a folder job's progress is the backend's count of now, not of a backlog.
bool IngestionLogWatcher::CatchUp() {
  for (int read = 0; buffer_ && read < kMaxReadsPerRound; ++read) {
    auto lines = buffer_->lines(bufferPosition_, kBufferWindow);
    for (const auto& [offset, message] : lines) {
      if (applyLogLine(tracker_, target_, message)) return true;
    }
    if (lines.empty()) break;
    bufferPosition_ = lines.back().first + 1;
    if (lines.size() < static_cast<size_t>(kBufferWindow)) break;
  }
  for (auto& file : files_) {
    for (int read = 0; read < kMaxReadsPerRound; ++read) {
      auto chunk = readNewLogLines(file.path, file.position);
      if (!chunk) break;
      for (const auto& line : chunk->lines) {
        if (applyLogLine(tracker_, target_, line)) return true;
      }
      const bool advanced = chunk->position != file.position;
      file.position = chunk->position;
      if (!advanced) break;
    }
  }
  return false;
}

namespace {

// The running watchers by job id, for SettleFromLog. Each entry's mutex keeps its rounds and a
// settling catch-up apart; registryMu guards the map only and is never held while reading.
struct RunningWatcher {
  std::mutex mu;
  IngestionLogWatcher watcher;
};
std::mutex registryMu;
std::multimap<std::string, std::shared_ptr<RunningWatcher>>& runningWatchers() {
  static auto* map = new std::multimap<std::string, std::shared_ptr<RunningWatcher>>();
  return *map;
}

}  // namespace

bool SettleFromLog(const std::string& jobID) {
  std::vector<std::shared_ptr<RunningWatcher>> found;
  {
    std::lock_guard lock(registryMu);
    auto [from, to] = runningWatchers().equal_range(jobID);
    for (auto it = from; it != to; ++it) found.push_back(it->second);
  }
  for (const auto& entry : found) {
    std::lock_guard lock(entry->mu);
    if (entry->watcher.CatchUp()) return true;
  }
  return false;
}

void startIngestionLogWatcher(const std::string& jobID, const std::string& jobType,
                              const std::string& expectedName, const config::Config& cfg,
                              const logging::Logger& /*logger*/, const std::string& backendJobID) {
  auto entry = std::shared_ptr<RunningWatcher>(new RunningWatcher{
      {},
      IngestionLogWatcher(globalJobTracker(),
                          WatchTarget{jobID, jobType, expectedName, backendJobID},
                          backendLineSource(), backendLogFiles(cfg.RootDir))});
  {
    std::lock_guard lock(registryMu);
    runningWatchers().emplace(jobID, entry);
  }
  // Detached: a watcher ends with its job, or with the process.
  std::thread([entry, jobID] {
    for (;;) {
      {
        std::lock_guard lock(entry->mu);
        if (!entry->watcher.RunRound()) break;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::lock_guard lock(registryMu);
    auto [from, to] = runningWatchers().equal_range(jobID);
    for (auto it = from; it != to; ++it) {
      if (it->second == entry) {
        runningWatchers().erase(it);
        break;
      }
    }
  }).detach();
}

}  // namespace velmo::ingestion
