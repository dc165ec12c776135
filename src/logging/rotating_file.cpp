/*
 * Appends text to a log file and moves the file aside under a time-stamped name before it outgrows
 * its limit. Write drives the rest: it opens the file on first use, calls Rotate when the next
 * text does not fit, then writes. Rotate closes, renames, reopens through Open and prunes with
 * RemoveOldBackups. The methods share fd_, which is -1 while no file is open, and size_, the byte
 * count of the open file. Backups are recognised by name alone, so UtcStamp and ParseStamp must
 * keep the same format.
 */
#include "logging/rotating_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace velmo::logging {

namespace fs = std::filesystem;

namespace {

constexpr size_t kStampLength = 23;  // 2006-01-02T15-04-05.000

base::Error Errno(std::string_view op, const std::string& path) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

std::string UtcStamp(std::chrono::system_clock::time_point when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  time_t secs = static_cast<time_t>(ms.count() / 1000);
  long millis = static_cast<long>(ms.count() % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // corrected to -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  struct tm utc {};
  gmtime_r(&secs, &utc);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H-%M-%S", &utc);
  return fmt::format("{}.{:03}", buf, millis);
}

// The rotation time from a rotated file's stamp, or nullopt when it is not one.
std::optional<std::chrono::system_clock::time_point> ParseStamp(std::string_view stamp) {
  if (stamp.size() != kStampLength) return std::nullopt;
  struct tm utc {};
  const char* end = strptime(std::string(stamp.substr(0, 19)).c_str(), "%Y-%m-%dT%H-%M-%S", &utc);
  if (end == nullptr || *end != '\0' || stamp[19] != '.') return std::nullopt;
  int millis = 0;
  for (char c : stamp.substr(20)) {
    if (c < '0' || c > '9') return std::nullopt;
    millis = millis * 10 + (c - '0');
  }
  // timegm reads the fields as UTC, matching gmtime_r in UtcStamp; mktime would shift the result
  // by the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&utc)) + std::chrono::milliseconds(millis);
}

}  // namespace

RotatingFile::RotatingFile(std::string path, int64_t max_bytes, int64_t max_backups,
                           int64_t max_age_days, Clock clock)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      max_backups_(max_backups),
      max_age_days_(max_age_days),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {
  fs::path p(path_);
  folder_ = p.parent_path().string();
  if (folder_.empty()) folder_ = ".";
  // "logs/app.log" splits into "logs", "app" and ".log", so its backups are named
  // "logs/app-<stamp>.log".
  stem_ = p.stem().string();
  ext_ = p.extension().string();
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status RotatingFile::Open() {
  // The mode counts only when the call creates the file, so the bits of an existing one are
  // checked below.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return std::unexpected(Errno("open", path_));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // The error text is built before close, which could change errno.
    auto err = Errno("stat", path_);
    ::close(fd_);
    fd_ = -1;
    return std::unexpected(err);
  }
  // A file an older version left readable to all becomes private.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd_, 0600) != 0) {
    auto err = Errno("chmod", path_);
    ::close(fd_);
    fd_ = -1;
    return std::unexpected(err);
  }
  // Content from an earlier run stays and counts toward the limit.
  size_ = st.st_size;
  return {};
}

std::string RotatingFile::BackupName(std::chrono::system_clock::time_point when) const {
  return (fs::path(folder_) / (stem_ + "-" + UtcStamp(when) + ext_)).string();
}

base::Status RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // If the rename below fails, fd_ stays -1, so the next Write reopens the same path and can try
    // the rotation again.
    fd_ = -1;
  }
  // Two rotations within one millisecond must not overwrite each other's backup.
  auto when = clock_();
  std::string target = BackupName(when);
  while (::access(target.c_str(), F_OK) == 0) {
    when += std::chrono::milliseconds(1);
    target = BackupName(when);
  }
  // ENOENT means the log file is already gone: there is nothing to keep, and Open creates a new
  // one.
  if (::rename(path_.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(Errno("rename", path_));
  }
  auto status = Open();
  RemoveOldBackups();
  return status;
}

void RotatingFile::RemoveOldBackups() {
  if (max_backups_ <= 0 && max_age_days_ <= 0) return;
  struct Backup {
    std::chrono::system_clock::time_point when;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  const std::string prefix = stem_ + "-";
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    std::string name = entry.path().filename().string();
    // The exact length keeps out other logs that share the prefix: for "app.log" a backup name has
    // 4 + 23 + 4 = 31 characters, while "app-web-<stamp>.log" has 35.
    if (name.size() != prefix.size() + kStampLength + ext_.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(ext_)) continue;
    auto when = ParseStamp(std::string_view(name).substr(prefix.size(), kStampLength));
    if (when) backups.push_back({*when, entry.path()});
  }
  // With the newest first, an index equals the number of backups sorted ahead of it: a limit of 3
  // keeps indices 0 to 2.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.when > b.when; });
  const auto cutoff = clock_() - std::chrono::hours(24) * max_age_days_;
  for (size_t i = 0; i < backups.size(); ++i) {
    bool too_many = max_backups_ > 0 && static_cast<int64_t>(i) >= max_backups_;
    bool too_old = max_age_days_ > 0 && backups[i].when < cutoff;
    if (too_many || too_old) fs::remove(backups[i].path, ec);
  }
}

base::Status RotatingFile::Write(std::string_view text) {
  if (fd_ < 0) {
    if (auto status = Open(); !status) return status;
    // Pruning at the first open applies the limits even in a run that never rotates.
    RemoveOldBackups();
  }
  // With a maximum of 100 and 90 bytes in the file, 10 more still fit and 11 cause a rotation. An
  // empty file is never rotated.
  if (size_ > 0 && size_ + static_cast<int64_t>(text.size()) > max_bytes_) {
    if (auto status = Rotate(); !status) return status;
  }
  // One write call with O_APPEND keeps a line whole even if another handle appends too.
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("write", path_));
    }
    data += n;
    left -= static_cast<size_t>(n);
    // Counted after each partial write, so size_ stays right even if a later pass fails.
    size_ += n;
  }
  return {};
}

}  // namespace velmo::logging
