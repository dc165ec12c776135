// In-memory register of the server's jobs, safe for any number of tasks at once. tableMu_ guards
// only the map itself; each stored job's own Mu guards its fields. No operation holds both locks
// at once or holds a job's lock while calling out (the release hook included), and readers
// always get copies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "jobs/ingestion_job.h"

namespace velmo::jobs {

// Finished jobs beyond this many listed (not Internal) jobs are evicted, oldest end first. The
// members of a batch do not count and are never evicted: their batch owns them and removes them
// once it has counted them, so a batch of any size keeps every member's outcome and never pushes
// an earlier job out.
inline constexpr size_t kMaxStoredJobs = 1000;
inline constexpr size_t kMaxHistoryJobs = 20;
inline constexpr std::chrono::seconds kActiveWindow{60};

class JobTracker {
 public:
  using NowFn = std::function<TimePoint()>;
  // Told about a job that has just completed or left the table (deleted, cleaned up, evicted or
  // replaced by a new job of its id), with a copy of it, on the task that caused it. This is
  // where whatever a job holds outside the tracker (an upload's file) is let go.
  using ReleaseHook = std::function<void(const IngestionJob&)>;

  // now defaults to the system clock; tests pass a fixed one.
  explicit JobTracker(NowFn now = {});
  JobTracker(const JobTracker&) = delete;
  JobTracker& operator=(const JobTracker&) = delete;

  // Set once, before the tracker is shared between tasks.
  void SetReleaseHook(ReleaseHook hook) { releaseHook_ = std::move(hook); }

  // Both return the stored job itself; lock its Mu to fill further fields. A job meant to be a
  // batch member is made Internal here already, so that it never counts against the limit.
  std::shared_ptr<IngestionJob> CreateJob(std::string_view type, std::string_view displayName,
                                          int64_t totalFiles, TimePoint deadline,
                                          bool internal = false);
  std::shared_ptr<IngestionJob> CreateJobWithID(std::string_view id, std::string_view type,
                                                std::string_view displayName, int64_t totalFiles,
                                                TimePoint deadline, bool internal = false);

  // internal false makes a job that was created as a member a listed job after all.
  base::Status MarkInternal(std::string_view id, bool internal = true);
  // A deadline given replaces DeadlineAt in the same step, so a retry is timed from its start.
  base::Result<IngestionJob> ResetJobForRetry(std::string_view id,
                                              std::optional<TimePoint> deadline = std::nullopt);
  base::Status SetFileNames(std::string_view id, std::vector<std::string> names);
  // Stores what the job did per file. Reasons are made one line of valid UTF-8 and cut to
  // kMaxFailureReasonBytes; failed files beyond kMaxListedFailures are only counted.
  base::Status SetCounts(std::string_view id, FileCounts counts);
  int64_t TimeoutExpiredJobs();
  [[nodiscard]] std::optional<IngestionJob> GetJob(std::string_view id) const;
  base::Status UpdateStage(std::string_view id, std::string_view stage);
  base::Status UpdateProgress(std::string_view id, int64_t percent, std::string_view message);
  // UpdateProgress only while the job is still processing, checked and changed in one step: a
  // late report of a task never rewinds a job that its watcher has already ended. Gives whether
  // the job was changed.
  base::Result<bool> UpdateProgressIfProcessing(std::string_view id, int64_t percent,
                                                std::string_view message);
  base::Status UpdateProgressWithFiles(std::string_view id, int64_t processed);
  base::Status UpdateTotalFiles(std::string_view id, int64_t total);
  base::Status CompleteJob(std::string_view id, std::string_view message);
  base::Status FailJob(std::string_view id, std::string_view errorText);
  // CompleteJob and FailJob only while the job is still processing, checked and changed in one
  // step: whichever of a job's task and its watcher ends it first decides. Gives whether the
  // job was changed.
  base::Result<bool> CompleteJobIfProcessing(std::string_view id, std::string_view message);
  base::Result<bool> FailJobIfProcessing(std::string_view id, std::string_view errorText);
  // A zero limit means the default: 1 hour for completed, 24 hours for failed jobs.
  int64_t CleanupOldJobs(std::chrono::nanoseconds completedLimit,
                         std::chrono::nanoseconds failedLimit);
  [[nodiscard]] std::vector<IngestionJob> ListActiveJobs() const;
  [[nodiscard]] std::vector<IngestionJob> ListAllJobs() const;
  [[nodiscard]] std::vector<IngestionJob> GetJobsByStatus(std::string_view status) const;
  [[nodiscard]] std::vector<IngestionJob> ListRecentHistory(std::chrono::nanoseconds window) const;
  [[nodiscard]] int64_t GetJobCount() const;
  base::Status DeleteJob(std::string_view id);

 private:
  std::shared_ptr<IngestionJob> find(std::string_view id) const;
  // The stored jobs at one moment; their fields are read later under each job's own lock.
  std::vector<std::shared_ptr<IngestionJob>> all() const;
  // Removes id only while it still names job (a newer job of the same id stays).
  bool eraseIf(const std::string& id, const std::shared_ptr<IngestionJob>& job);
  void released(const std::shared_ptr<IngestionJob>& job) const;
  template <class Fn>
  base::Status update(std::string_view id, Fn fn);
  void evictFinished();
  TimePoint now() const;

  NowFn now_;
  mutable std::shared_mutex tableMu_;  // guards jobTable_ (the map, not the jobs)
  std::unordered_map<std::string, std::shared_ptr<IngestionJob>> jobTable_;
  std::atomic<int64_t> idCounter_{0};
  ReleaseHook releaseHook_;
};

}  // namespace velmo::jobs
