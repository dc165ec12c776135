// An append-only log file rotated by size. When a write would take the file past the maximum
// size it is renamed to "<name>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>" and a new file is begun;
// then rotated files beyond the backup count or older than the age limit are deleted. The file
// is the owner's alone (0600), also when an older version left it readable to others.
// Not thread-safe: the logger's output lock guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::logging {

class RotatingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // max_backups <= 0 keeps every rotated file; max_age_days <= 0 sets no age limit.
  RotatingFile(std::string path, int64_t max_bytes, int64_t max_backups, int64_t max_age_days,
               Clock clock = nullptr);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes the whole text as one write. A text longer than the maximum size goes alone into a
  // fresh file rather than being lost.
  base::Status Write(std::string_view text);

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  base::Status Open();
  base::Status Rotate();
  void RemoveOldBackups();
  std::string BackupName(std::chrono::system_clock::time_point when) const;

  const std::string path_;
  const int64_t max_bytes_;
  const int64_t max_backups_;
  const int64_t max_age_days_;
  const Clock clock_;
  std::string folder_, stem_, ext_;  // path_ = folder_/stem_ext_
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace velmo::logging
