/*
 * Keeps the jobs in a table and carries out each change of their state. tableMu_ guards the table
 * and each job's Mu guards its fields; a method looks the job up, lets go of the table and only
 * then locks the job, so the two locks are not held together. Readers get copies made under Mu.
 * The release hook runs with neither lock held, when a job completes or leaves the table, and not
 * when it fails, so that a retry still finds its file. The IfProcessing variants let just one of
 * several competing callers end a job.
 */
#include "jobs/job_tracker.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/utf8.h"

namespace velmo::jobs {
namespace {

constexpr auto kDefaultCompletedLimit = std::chrono::hours(1);
// While a failed job is kept, ResetJobForRetry can still restart it.
constexpr auto kDefaultFailedLimit = std::chrono::hours(24);

base::Error notFound(std::string_view id) {
  return base::Error(fmt::format("job not found: {}", id));
}

bool isFinished(const IngestionJob& job) {
  return job.Status == "completed" || job.Status == "failed";
}

// One line of valid UTF-8 within the reason budget: a listed failure shows on one line.
std::string shortReason(std::string_view reason) {
  std::string line;
  bool blank = false;
  for (char ch : base::ValidUtf8(reason)) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      // A run of white space is only remembered here and written as one space before the next
      // character, so leading and trailing blanks vanish: " a\n\n b " becomes "a b".
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += ch;
  }
  constexpr std::string_view kMark = "…";
  if (line.size() <= kMaxFailureReasonBytes) return line;
  // The mark takes 3 bytes in UTF-8, which leaves 297 of the 300 for the text.
  return base::Utf8Cut(line, kMaxFailureReasonBytes - kMark.size(), kMark);
}

// A backup or restore is not an ingestion; its card says what it starts.
std::string startingWords(std::string_view type) {
  if (type == "backup") return "Starting backup...";
  if (type == "restore") return "Starting restore...";
  return "Starting ingestion...";
}

}  // namespace

JobTracker::JobTracker(NowFn now) : now_(std::move(now)) {}

TimePoint JobTracker::now() const { return now_ ? now_() : Clock::now(); }

// The shared pointer keeps the job alive after the table lock is gone, even if another thread
// removes it from the table meanwhile.
std::shared_ptr<IngestionJob> JobTracker::find(std::string_view id) const {
  std::shared_lock lock(tableMu_);
  auto it = jobTable_.find(std::string(id));
  return it == jobTable_.end() ? nullptr : it->second;
}

// Copies the pointers so that callers can lock the jobs one by one, or erase some, without holding
// the table lock.
std::vector<std::shared_ptr<IngestionJob>> JobTracker::all() const {
  std::shared_lock lock(tableMu_);
  std::vector<std::shared_ptr<IngestionJob>> out;
  out.reserve(jobTable_.size());
  for (const auto& [id, job] : jobTable_) out.push_back(job);
  return out;
}

bool JobTracker::eraseIf(const std::string& id, const std::shared_ptr<IngestionJob>& job) {
  {
    std::unique_lock lock(tableMu_);
    auto it = jobTable_.find(id);
    // The id alone is not enough: since the caller looked, CreateJobWithID may have put a new job
    // under it, and that one must stay.
    if (it == jobTable_.end() || it->second != job) return false;
    jobTable_.erase(it);
  }
  released(job);
  return true;
}

// Call it without the job's Mu, because Snapshot locks it and the mutex is not recursive. A job
// that completes and is later erased comes through here twice, so the hook has to cope with a
// repeat.
void JobTracker::released(const std::shared_ptr<IngestionJob>& job) const {
  if (releaseHook_ && job) releaseHook_(job->Snapshot());
}

template <class Fn>
base::Status JobTracker::update(std::string_view id, Fn fn) {
  auto job = find(id);
  if (!job) return std::unexpected(notFound(id));
  std::lock_guard lock(job->Mu);
  // fn runs under the job's Mu, so it must not call a tracker method that locks the same job.
  fn(*job);
  return {};
}

std::shared_ptr<IngestionJob> JobTracker::CreateJob(std::string_view type,
                                                    std::string_view displayName,
                                                    int64_t totalFiles, TimePoint deadline,
                                                    bool internal) {
  const int64_t n = ++idCounter_;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  // The seventh job, made at second 1700000000, gets "job-1700000000-7"; the counter keeps ids
  // made within one second apart.
  return CreateJobWithID(fmt::format("job-{}-{}", seconds, n), type, displayName, totalFiles,
                         deadline, internal);
}

std::shared_ptr<IngestionJob> JobTracker::CreateJobWithID(std::string_view id,
                                                          std::string_view type,
                                                          std::string_view displayName,
                                                          int64_t totalFiles, TimePoint deadline,
                                                          bool internal) {
  auto job = std::make_shared<IngestionJob>();
  job->ID = std::string(id);
  job->Type = std::string(type);
  job->Status = "processing";
  job->Progress = 0;
  job->Message = startingWords(job->Type);
  job->FileName = std::string(displayName);
  job->StartTime = now();
  job->TotalFiles = totalFiles;
  job->DeadlineAt = deadline;
  job->Stage = "preparing";
  job->Internal = internal;

  size_t count = 0;
  std::shared_ptr<IngestionJob> replaced;
  {
    std::unique_lock lock(tableMu_);
    auto& slot = jobTable_[job->ID];
    // For a new id the slot starts out null, so replaced is null and released ignores it. For a
    // known id the old job leaves the table here and its hook runs after the lock is gone.
    replaced = std::exchange(slot, job);
    count = jobTable_.size();
  }
  released(replaced);
  // This count includes internal jobs and is only a cheap first test; evictFinished counts again
  // without them.
  if (count > kMaxStoredJobs) evictFinished();
  return job;
}

void JobTracker::evictFinished() {
  struct candidate {
    std::string key;
    TimePoint endTime;
    std::shared_ptr<IngestionJob> job;
  };
  std::vector<candidate> candidates;
  size_t listed = 0;
  for (const auto& job : all()) {
    std::lock_guard lock(job->Mu);
    // Internal jobs neither count towards the limit nor get evicted here.
    if (job->Internal) continue;
    ++listed;
    if (isFinished(*job) && job->EndTime) candidates.push_back({job->ID, *job->EndTime, job});
  }
  if (listed <= kMaxStoredJobs) return;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const candidate& a, const candidate& b) { return a.endTime < b.endTime; });
  // The return above keeps the subtraction from wrapping. If the table is 5 over the limit but
  // only 3 jobs are finished, those 3 go and the running ones stay, so the limit can be exceeded
  // for a while.
  const size_t excess = std::min(candidates.size(), listed - kMaxStoredJobs);
  for (size_t i = 0; i < excess; ++i) eraseIf(candidates[i].key, candidates[i].job);
}

base::Status JobTracker::MarkInternal(std::string_view id, bool internal) {
  return update(id, [internal](IngestionJob& j) { j.Internal = internal; });
}

base::Result<IngestionJob> JobTracker::ResetJobForRetry(std::string_view id,
                                                        std::optional<TimePoint> deadline) {
  auto job = find(id);
  if (!job) return std::unexpected(notFound(id));
  std::lock_guard lock(job->Mu);
  // Checked under the same lock as the reset, so of two simultaneous retries only the first
  // succeeds; the second finds "processing" and gets the error.
  if (job->Status != "failed") {
    return base::Fail(fmt::format("job {} is not in failed status (current: {})", id, job->Status));
  }
  job->Status = "processing";
  job->Progress = 0;
  job->Error.clear();
  job->Message = "Retrying...";
  job->RetryCount++;
  job->EndTime.reset();
  job->Stage = "preparing";
  job->Counts.reset();
  // Without a new deadline the old one still holds. If it has already passed, the next
  // TimeoutExpiredJobs fails the job again.
  if (deadline) job->DeadlineAt = *deadline;
  // A plain copy, since Mu is already held and Snapshot would lock it a second time.
  return IngestionJob(*job);
}

base::Status JobTracker::SetFileNames(std::string_view id, std::vector<std::string> names) {
  return update(id, [&](IngestionJob& j) { j.FileNames = std::move(names); });
}

base::Status JobTracker::SetCounts(std::string_view id, FileCounts counts) {
  // Failed and skipped files go through the same limits. With 620 failed files the first 500 stay
  // listed and 120 are added to whatever FailedNotListed already held. This happens on the
  // caller's data, before the job is locked.
  for (auto [files, notListed] : {std::pair{&counts.FailedFiles, &counts.FailedNotListed},
                                  std::pair{&counts.SkippedFiles, &counts.SkippedNotListed}}) {
    for (auto& file : *files) file.Reason = shortReason(file.Reason);
    if (files->size() > kMaxListedFailures) {
      *notListed += static_cast<int64_t>(files->size() - kMaxListedFailures);
      files->resize(kMaxListedFailures);
    }
  }
  return update(id, [&](IngestionJob& j) { j.Counts = std::move(counts); });
}

int64_t JobTracker::TimeoutExpiredJobs() {
  const TimePoint t = now();
  int64_t count = 0;
  for (const auto& job : all()) {
    std::lock_guard lock(job->Mu);
    // Only running jobs with a deadline can expire, and a job exactly at its deadline still has
    // time. The hook is not called, so the upload stays for a retry.
    if (job->Status == "processing" && job->HasDeadline() && t > job->DeadlineAt) {
      job->Status = "failed";
      job->Message = "Ingestion timed out";
      job->Error = "Ingestion timed out";
      job->EndTime = t;
      ++count;
    }
  }
  return count;
}

std::optional<IngestionJob> JobTracker::GetJob(std::string_view id) const {
  auto job = find(id);
  if (!job) return std::nullopt;
  return job->Snapshot();
}

base::Status JobTracker::UpdateStage(std::string_view id, std::string_view stage) {
  return update(id, [&](IngestionJob& j) { j.Stage = std::string(stage); });
}

base::Status JobTracker::UpdateProgress(std::string_view id, int64_t percent,
                                        std::string_view message) {
  return update(id, [&](IngestionJob& j) {
    // Values outside 0 to 100 are pulled to the nearer end. The status is not looked at, so this
    // also changes a job that has ended; UpdateProgressIfProcessing does not.
    j.Progress = std::clamp<int64_t>(percent, 0, 100);
    j.Message = std::string(message);
  });
}

base::Result<bool> JobTracker::UpdateProgressIfProcessing(std::string_view id, int64_t percent,
                                                          std::string_view message) {
  bool changed = false;
  auto done = update(id, [&](IngestionJob& j) {
    // Test and change share one lock, so a late report can't overwrite the message of a job that
    // has just ended. The caller sees false for an ended job and an error for an unknown one.
    if (j.Status != "processing") return;
    j.Progress = std::clamp<int64_t>(percent, 0, 100);
    j.Message = std::string(message);
    changed = true;
  });
  if (!done) return std::unexpected(done.error());
  return changed;
}

base::Status JobTracker::UpdateProgressWithFiles(std::string_view id, int64_t processed) {
  return update(id, [&](IngestionJob& j) {
    j.ProcessedFiles = processed;
    // With no known total only the count is stored, which also avoids a division by zero. The
    // division rounds down: 3 of 7 files gives 42.
    if (j.TotalFiles > 0) {
      j.Progress = processed * 100 / j.TotalFiles;
      j.Message = fmt::format("Processed {}/{} files", processed, j.TotalFiles);
    }
  });
}

base::Status JobTracker::UpdateTotalFiles(std::string_view id, int64_t total) {
  // A negative total becomes 0, which UpdateProgressWithFiles takes as unknown.
  return update(id, [&](IngestionJob& j) { j.TotalFiles = total < 0 ? 0 : total; });
}

namespace {

void markCompleted(IngestionJob& j, std::string_view message, TimePoint t) {
  j.Status = "completed";
  j.Progress = 100;
  j.Message = std::string(message);
  j.Error.clear();  // a restore finished at the backend's next start had failed first
  j.EndTime = t;
  j.Stage = "complete";
}

// A backup or restore is not an ingestion; its failure says what it was.
std::string_view failedWords(const IngestionJob& j) {
  if (j.Type == "backup") return "Backup failed";
  if (j.Type == "restore") return "Restore failed";
  return "Ingestion failed";
}

void markFailed(IngestionJob& j, std::string_view errorText, TimePoint t) {
  j.Status = "failed";
  j.Error = std::string(errorText);
  j.Message = failedWords(j);
  j.EndTime = t;
  j.Stage = "failed";
}

}  // namespace

base::Status JobTracker::CompleteJob(std::string_view id, std::string_view message) {
  // Read before the job is locked, so a clock passed in as now_ doesn't run under Mu.
  const TimePoint t = now();
  auto job = find(id);
  if (!job) return std::unexpected(notFound(id));
  {
    std::lock_guard lock(job->Mu);
    // No status is required: a restore that was marked failed can still be completed this way, and
    // its error is cleared.
    markCompleted(*job, message, t);
  }
  released(job);
  return {};
}

base::Status JobTracker::FailJob(std::string_view id, std::string_view errorText) {
  const TimePoint t = now();
  // Replaces any earlier outcome, even a completion; use FailJobIfProcessing where the job may
  // already have ended.
  return update(id, [&](IngestionJob& j) { markFailed(j, errorText, t); });
}

base::Result<bool> JobTracker::CompleteJobIfProcessing(std::string_view id,
                                                       std::string_view message) {
  const TimePoint t = now();
  auto job = find(id);
  if (!job) return std::unexpected(notFound(id));
  {
    std::lock_guard lock(job->Mu);
    // When two callers race to end the job, the second one leaves here with false, and neither the
    // outcome nor the hook is repeated.
    if (job->Status != "processing") return false;
    markCompleted(*job, message, t);
  }
  released(job);
  return true;
}

base::Result<bool> JobTracker::FailJobIfProcessing(std::string_view id,
                                                   std::string_view errorText) {
  const TimePoint t = now();
  bool changed = false;
  auto done = update(id, [&](IngestionJob& j) {
    if (j.Status != "processing") return;
    markFailed(j, errorText, t);
    changed = true;
  });
  if (!done) return std::unexpected(done.error());
  return changed;
}

int64_t JobTracker::CleanupOldJobs(std::chrono::nanoseconds completedLimit,
                                   std::chrono::nanoseconds failedLimit) {
  // Zero stands for the default, not for "remove at once". With the defaults a job completed 61
  // minutes ago goes, while one that failed 23 hours ago stays.
  if (completedLimit == std::chrono::nanoseconds::zero()) completedLimit = kDefaultCompletedLimit;
  if (failedLimit == std::chrono::nanoseconds::zero()) failedLimit = kDefaultFailedLimit;
  const TimePoint t = now();
  int64_t removed = 0;
  for (const auto& job : all()) {
    bool expired = false;
    std::string id;
    {
      std::lock_guard lock(job->Mu);
      if (!job->EndTime) continue;
      std::chrono::nanoseconds limit;
      if (job->Status == "completed") {
        limit = completedLimit;
      } else if (job->Status == "failed") {
        limit = failedLimit;
      } else {
        continue;
      }
      expired = t - *job->EndTime > limit;
      // The id is copied under the lock because the erase has to wait until Mu is free: the hook's
      // snapshot locks it again.
      id = job->ID;
    }
    if (expired && eraseIf(id, job)) ++removed;
  }
  return removed;
}

std::vector<IngestionJob> JobTracker::ListActiveJobs() const {
  const TimePoint cutoff = now() - kActiveWindow;
  std::vector<IngestionJob> out;
  for (const auto& job : all()) {
    std::lock_guard lock(job->Mu);
    if (job->Internal) continue;
    // A finished job stays in this list until kActiveWindow has passed since its end.
    if (job->Status == "processing" ||
        (isFinished(*job) && job->EndTime && *job->EndTime > cutoff)) {
      out.emplace_back(*job);
    }
  }
  // Running jobs come first, then the newest start. The elements are copies, so sorting needs no
  // lock.
  std::sort(out.begin(), out.end(), [](const IngestionJob& a, const IngestionJob& b) {
    const bool ap = a.Status == "processing";
    const bool bp = b.Status == "processing";
    if (ap != bp) return ap;
    return a.StartTime > b.StartTime;
  });
  return out;
}

// Internal jobs are included; sweepOrphanUploads relies on that, or it would delete the files of
// batch members.
std::vector<IngestionJob> JobTracker::ListAllJobs() const {
  std::vector<IngestionJob> out;
  for (const auto& job : all()) out.push_back(job->Snapshot());
  std::sort(out.begin(), out.end(),
            [](const IngestionJob& a, const IngestionJob& b) { return a.StartTime > b.StartTime; });
  return out;
}

std::vector<IngestionJob> JobTracker::GetJobsByStatus(std::string_view status) const {
  std::vector<IngestionJob> out;
  for (const auto& job : all()) {
    std::lock_guard lock(job->Mu);
    if (job->Status == status) out.emplace_back(*job);
  }
  return out;
}

std::vector<IngestionJob> JobTracker::ListRecentHistory(std::chrono::nanoseconds window) const {
  const TimePoint cutoff = now() - std::chrono::duration_cast<Clock::duration>(window);
  std::vector<IngestionJob> out;
  for (const auto& job : all()) {
    std::lock_guard lock(job->Mu);
    if (job->Internal) continue;
    if (isFinished(*job) && job->EndTime && *job->EndTime > cutoff) out.emplace_back(*job);
  }
  // Each job in out has an EndTime, as the filter above requires one, so both can be dereferenced.
  std::sort(out.begin(), out.end(),
            [](const IngestionJob& a, const IngestionJob& b) { return *a.EndTime > *b.EndTime; });
  // Cut after the sort, so the jobs that ended last are the ones kept.
  if (out.size() > kMaxHistoryJobs) out.resize(kMaxHistoryJobs);
  return out;
}

int64_t JobTracker::GetJobCount() const {
  std::shared_lock lock(tableMu_);
  return static_cast<int64_t>(jobTable_.size());
}

base::Status JobTracker::DeleteJob(std::string_view id) {
  std::shared_ptr<IngestionJob> removed;
  {
    std::unique_lock lock(tableMu_);
    auto it = jobTable_.find(std::string(id));
    if (it == jobTable_.end()) return std::unexpected(notFound(id));
    // Taken out of the table before the erase, so that the job is still there for the hook once
    // the lock is gone. The status doesn't matter: a running job is removed too.
    removed = std::move(it->second);
    jobTable_.erase(it);
  }
  released(removed);
  return {};
}

}  // namespace velmo::jobs
