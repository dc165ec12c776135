// One tracked piece of long-running work (an upload, batch, folder ingestion, backup, restore or
// MCP ingestion). Mu guards every field of a job that is stored in a JobTracker; a copy handed to
// a reader has its own Mu and shares nothing with the stored job.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::jobs {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// A failed file is listed with at most this much of the backend's reason.
inline constexpr size_t kMaxFailureReasonBytes = 300;
// A job lists at most this many failed files; the rest are only counted.
inline constexpr size_t kMaxListedFailures = 500;

// One file of a job that could not be ingested, and why (the backend's words).
struct FailedFile {
  std::string Name;
  std::string Reason;
  bool operator==(const FailedFile&) const = default;
};

// What a finished job did with its files. Skipped means already ingested or not readable as a
// document; it is neither an ingested nor a failed file.
struct FileCounts {
  int64_t Ingested = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  std::vector<FailedFile> FailedFiles;  // in the order the files failed
  int64_t FailedNotListed = 0;          // failed files beyond FailedFiles
  // Files (or whole folders, named with a trailing "/") skipped, with why: unchanged since they
  // were ingested, a kind that is not read, hidden, too deep.
  std::vector<FailedFile> SkippedFiles;
  int64_t SkippedNotListed = 0;  // such entries beyond SkippedFiles
  [[nodiscard]] int64_t Total() const { return Ingested + Skipped + Failed; }
  // Every file went in: none skipped, none failed.
  [[nodiscard]] bool AllIngested() const { return Skipped == 0 && Failed == 0; }
};

// "Processed N files: X ingested, Y skipped, Z failed": the outcome of a job whose files did
// not all go in.
inline std::string ProcessedFilesText(const FileCounts& c) {
  const int64_t n = c.Total();
  return "Processed " + std::to_string(n) + (n == 1 ? " file: " : " files: ") +
         std::to_string(c.Ingested) + " ingested, " + std::to_string(c.Skipped) + " skipped, " +
         std::to_string(c.Failed) + " failed";
}

struct IngestionJob {
  std::string ID;
  std::string Type;    // "file", "batch", "directory", "backup" or "restore"
  std::string Status;  // "processing", "completed" or "failed"
  int64_t Progress = 0;
  std::string Message;
  std::string Error;
  std::string FileName;  // display name
  TimePoint StartTime{};
  std::optional<TimePoint> EndTime;  // present once the job has completed, failed or timed out
  int64_t TotalFiles = 0;
  int64_t ProcessedFiles = 0;
  TimePoint DeadlineAt{};  // the zero time (epoch) means no deadline
  std::vector<std::string> FileNames;
  bool Internal = false;  // a batch member: hidden from the active and history lists
  std::string OriginalFilePath;
  std::string OriginalSource;
  bool ForceReindex = false;
  int64_t RetryCount = 0;
  std::string
      Stage;  // "preparing", "extracting", "chunking", "embedding", "storing", "complete", "failed"
  // Set when the job's outcome per file is known (by its end): a file job counts its one file.
  std::optional<FileCounts> Counts;

  mutable std::mutex Mu;

  IngestionJob() = default;
  // Copies the fields, not the mutex, and takes no lock: the caller holds other.Mu when other is
  // shared (Snapshot does exactly that).
  IngestionJob(const IngestionJob& other) { assign(other); }
  IngestionJob& operator=(const IngestionJob& other) {
    if (this != &other) assign(other);
    return *this;
  }

  // A copy taken under Mu.
  [[nodiscard]] IngestionJob Snapshot() const {
    std::lock_guard lock(Mu);
    return IngestionJob(*this);
  }

  [[nodiscard]] bool HasDeadline() const { return DeadlineAt != TimePoint{}; }
  // Completed, but some of its files failed: neither a success nor a failure to show.
  [[nodiscard]] bool CompletedWithFailures() const {
    return Status == "completed" && Counts && Counts->Failed > 0;
  }

 private:
  void assign(const IngestionJob& o) {
    ID = o.ID;
    Type = o.Type;
    Status = o.Status;
    Progress = o.Progress;
    Message = o.Message;
    Error = o.Error;
    FileName = o.FileName;
    StartTime = o.StartTime;
    EndTime = o.EndTime;
    TotalFiles = o.TotalFiles;
    ProcessedFiles = o.ProcessedFiles;
    DeadlineAt = o.DeadlineAt;
    FileNames = o.FileNames;
    Internal = o.Internal;
    OriginalFilePath = o.OriginalFilePath;
    OriginalSource = o.OriginalSource;
    ForceReindex = o.ForceReindex;
    RetryCount = o.RetryCount;
    Stage = o.Stage;
    Counts = o.Counts;
  }
};

// A restore whose backend ended during the call fails with an error that begins with this. The
// backend's next start finishes such a restore (once its database was swapped) or puts the
// previous data back, and says which in a line with the job's id; the job's watcher keeps
// reading, and its card polling, for kRestoreOutcomeWait after the failure to take that line.
inline constexpr std::string_view kRestoreInterrupted =
    "Restore failed: the backend stopped during the restore";
inline constexpr std::chrono::minutes kRestoreOutcomeWait{5};

// Whether job is such a restore and its next start may still tell how it ended.
inline bool awaitsRestoreOutcome(const IngestionJob& job, TimePoint now) {
  return job.Type == "restore" && job.Status == "failed" && job.EndTime &&
         job.Error.starts_with(kRestoreInterrupted) && now < *job.EndTime + kRestoreOutcomeWait;
}

}  // namespace velmo::jobs
