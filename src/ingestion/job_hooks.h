// How the rest of the server reaches the job tracker: MCP ingestions become tracked jobs with
// a log watcher, the graceful shutdown drains running jobs, the end of a backend process fails
// the jobs it was doing, and a background sweep times out and forgets jobs. All work on
// globalJobTracker(); none reports errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "config/config.h"
#include "jobs/job_tracker.h"
#include "logging/logger.h"

namespace velmo::ingestion {

inline constexpr std::chrono::minutes kJobCleanupInterval{15};
inline constexpr std::chrono::seconds kJobDeadlineGrace{300};

// When an ingestion started now counts as stuck: the backend call's time-out, the grace above
// and any extra time (a batch gets some per file).
jobs::TimePoint ingestionDeadline(const config::Config& cfg, std::chrono::seconds extra = {});

// jobType is "file" or "directory"; path is what the MCP client gave. The job id is also the
// backend's job_id, so the watcher matches the backend's "[job=...]" lines. An id already
// stored is replaced.
void TrackMCPJob(const std::string& jobID, const std::string& jobType, const std::string& path,
                 const config::Config& cfg, const logging::Logger& logger);

// Waits up to timeout for processing jobs, then fails the rest with "Aborted: server shutting
// down", each after its watchers have read the backend's lines to their end (SettleFromLog): a
// job the backend finished ends finished. Gives the number failed. A null logger logs nothing.
int64_t DrainInFlightJobs(std::chrono::nanoseconds timeout, const logging::Logger* logger);

// Fails every job still processing that began before `ended` with "Aborted: Python service
// exited (<exit>)": the backend process doing their work has ended, so they cannot finish (a
// restore fails with restoreInterruptedError instead: the next start finishes or undoes it). Each
// is settled from the backend's log first, as above. What a retry needs stays with each job; jobs
// begun later belong to the next backend. Gives the number failed and logs it at warning level
// when there are any. A null logger logs nothing.
int64_t FailJobsOfEndedBackend(const std::string& exit, jobs::TimePoint ended,
                               const logging::Logger* logger);

// Starts the sweep task (first sweep one interval after start) and returns at once. With an
// upload folder, each sweep also removes the upload files that no job holds any more.
void startJobCleanup(const logging::Logger* logger, std::string uploadDir = "");

// Reads a job's last lines before it is failed from outside; true when they ended it.
using JobSettler = std::function<bool(const std::string& jobID)>;

// The pieces above over any tracker, for tests; wait is called between drain rounds.
int64_t drainJobs(jobs::JobTracker& tracker, std::chrono::nanoseconds timeout,
                  const logging::Logger* logger,
                  const std::function<void(std::chrono::nanoseconds)>& wait,
                  const JobSettler& settle = nullptr);
void sweepJobs(jobs::JobTracker& tracker, const logging::Logger* logger,
               const std::string& uploadDir = "");
int64_t failJobsOfEndedBackend(jobs::JobTracker& tracker, const std::string& exit,
                               jobs::TimePoint ended, const logging::Logger* logger,
                               const JobSettler& settle = nullptr);

}  // namespace velmo::ingestion
