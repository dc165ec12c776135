/*
 * Puts jobs into the tracker and ends those left processing at shutdown, after the backend's exit
 * or past their deadline. The two drain and fail functions with a capital first letter bind the
 * process's tracker and SettleFromLog to inner ones that take both as arguments. The inner ones
 * offer each job to the settler first and fail it only if the settler declines, so an end the
 * settler finds is not overwritten.
 */
#include "ingestion/job_hooks.h"

#include <optional>
#include <thread>

#include "base/duration.h"
#include "ingestion/job_state.h"
#include "ingestion/log_watcher.h"
#include "ingestion/upload_files.h"

namespace velmo::ingestion {

// The time runs from this call, not from the job's first work, so a deadline computed early leaves
// the job less time.
jobs::TimePoint ingestionDeadline(const config::Config& cfg, std::chrono::seconds extra) {
  return jobs::Clock::now() +
         std::chrono::duration_cast<jobs::Clock::duration>(cfg.PythonGRPCIngestionTimeout) +
         kJobDeadlineGrace + extra;
}

void TrackMCPJob(const std::string& jobID, const std::string& jobType, const std::string& path,
                 const config::Config& cfg, const logging::Logger& logger) {
  // Created before the watcher starts, so the ID is already in the tracker when the watcher begins
  // to follow it.
  globalJobTracker().CreateJobWithID(jobID, jobType, path, jobType == "directory" ? 0 : 1,
                                     ingestionDeadline(cfg));
  startIngestionLogWatcher(jobID, jobType, path, cfg, logger, jobID);
}

int64_t drainJobs(jobs::JobTracker& tracker, std::chrono::nanoseconds timeout,
                  const logging::Logger* logger,
                  const std::function<void(std::chrono::nanoseconds)>& wait,
                  const JobSettler& settle) {
  using Steady = std::chrono::steady_clock;
  const auto limit = Steady::now() + timeout;
  // A zero timeout skips the loop and goes straight to failing what is left. Each wait is a full
  // second: with 2.5 s the rounds fall at about 0, 1 and 2 s.
  for (int round = 0; Steady::now() < limit; ++round) {
    auto running = tracker.GetJobsByStatus("processing");
    if (running.empty()) return 0;
    if (logger != nullptr) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(limit - Steady::now());
      auto event = logger->Warn();
      event.Int("in_flight_jobs", static_cast<int64_t>(running.size()))
          .Str("timeout_remaining", base::FormatDuration(left));
      // Rounds 0, 5, 10 and so on list the IDs; the others give just the count.
      if (round % 5 == 0) {
        nlohmann::json ids = nlohmann::json::array();
        for (const auto& job : running) ids.push_back(job.ID);
        event.Any("active_job_ids", ids);
      }
      event.Msg("Waiting for in-flight ingestion jobs to complete before shutdown");
    }
    wait(std::chrono::seconds(1));
  }
  int64_t failed = 0;
  // Asked afresh, because jobs may have ended during the last wait.
  for (const auto& job : tracker.GetJobsByStatus("processing")) {
    if (settle && settle(job.ID)) continue;
    (void)tracker.FailJob(job.ID, "Aborted: server shutting down");
    ++failed;
  }
  return failed;
}

int64_t DrainInFlightJobs(std::chrono::nanoseconds timeout, const logging::Logger* logger) {
  return drainJobs(
      globalJobTracker(), timeout, logger,
      [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }, SettleFromLog);
}

int64_t failJobsOfEndedBackend(jobs::JobTracker& tracker, const std::string& exit,
                               jobs::TimePoint ended, const logging::Logger* logger,
                               const JobSettler& settle) {
  const std::string reason = "Aborted: Python service exited (" + exit + ")";
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& job : tracker.GetJobsByStatus("processing")) {
    // A job started after the exit belongs to a later backend and must be left running.
    if (job.StartTime > ended) continue;
    if (settle && settle(job.ID)) continue;  // its end was already in the log
    // A restore is finished or undone by the next backend's start, which tells its job.
    (void)tracker.FailJob(job.ID,
                          job.Type == "restore"
                              ? restoreInterruptedError("Python service exited (" + exit + ")")
                              : reason);
    ids.push_back(job.ID);
  }
  if (!ids.empty() && logger != nullptr) {
    logger->Warn()
        .Int("failed_jobs", static_cast<int64_t>(ids.size()))
        .Any("job_ids", ids)
        .Str("exit", exit)
        .Msg("Failed the in-flight jobs of the ended Python service");
  }
  return static_cast<int64_t>(ids.size());
}

int64_t FailJobsOfEndedBackend(const std::string& exit, jobs::TimePoint ended,
                               const logging::Logger* logger) {
  return failJobsOfEndedBackend(globalJobTracker(), exit, ended, logger, SettleFromLog);
}

void sweepJobs(jobs::JobTracker& tracker, const logging::Logger* logger,
               const std::string& uploadDir) {
  // The call sits in the if's initialiser, so the work is done even without a logger; only the
  // message depends on one. The same holds for the two sweeps below.
  if (const int64_t n = tracker.TimeoutExpiredJobs(); n > 0 && logger != nullptr) {
    logger->Warn().Int("timed_out_jobs", n).Msg("Timed out stale ingestion jobs");
  }
  const auto day = std::chrono::hours(24);
  if (const int64_t n = tracker.CleanupOldJobs(day, day); n > 0 && logger != nullptr) {
    logger->Info().Int("removed_jobs", n).Msg("Cleaned up old ingestion jobs");
  }
  if (uploadDir.empty()) return;
  // Runs last, so it sees the tracker as the two steps above left it.
  if (const int n = sweepOrphanUploads(uploadDir, tracker); n > 0 && logger != nullptr) {
    logger->Info().Int("removed_files", n).Msg("Removed leftover upload files");
  }
}

void startJobCleanup(const logging::Logger* logger, std::string uploadDir) {
  // The thread outlives this call, so it keeps its own copy of the logger instead of the caller's
  // pointer; without one it sweeps silently.
  std::optional<logging::Logger> own;
  if (logger != nullptr) own = *logger;
  // Detached: the sweep runs for the life of the process.
  std::thread([own = std::move(own), uploadDir = std::move(uploadDir)] {
    auto next = std::chrono::steady_clock::now() + kJobCleanupInterval;
    for (;;) {
      std::this_thread::sleep_until(next);
      // Counted from the planned time, not from the end of the sweep, so a slow sweep does not
      // shift the later ones. The first comes one interval after the start.
      next += kJobCleanupInterval;
      sweepJobs(globalJobTracker(), own ? &*own : nullptr, uploadDir);
    }
  }).detach();
}

}  // namespace velmo::ingestion
