// Follows the backend's log output for one tracked job and moves that job forward in the job
// tracker: stage, progress and message, completion, failure, time-out. The backend reports its
// background work only in log lines, so this is the only way a tracked job learns it has ended.
// A watcher owns its read positions; it shares only the tracker (locked per job) and the
// sources it reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "jobs/job_tracker.h"
#include "logging/logger.h"

namespace velmo::ingestion {

// Per call at most this many bytes are read from a log file.
inline constexpr int64_t kMaxLogReadBytes = 262144;
// A watcher starts this far before the end of a log file.
inline constexpr int64_t kLogTailWindow = 65536;
// A watcher starts this many lines before the end of the line buffer and reads at most as many
// per round.
inline constexpr int kBufferWindow = 200;

// A restore whose backend ended during the call (see jobs::kRestoreInterrupted).
using jobs::awaitsRestoreOutcome;
using jobs::kRestoreInterrupted;
using jobs::kRestoreOutcomeWait;

// The error of such a restore: kRestoreInterrupted, why the call ended, and what follows.
std::string restoreInterruptedError(std::string_view why);

struct LogChunk {
  std::vector<std::string> lines;  // trimmed, non-empty
  int64_t position = 0;            // where the next call starts
};

// The complete lines appended to path since position; a file shorter than position is read
// from its start again (it was rotated or cut). A last line without its line end is not taken
// (position stays before it) until the line end arrives, unless a whole read holds no line end.
base::Result<LogChunk> readNewLogLines(const std::string& path, int64_t position);

// Whether a file named in a log line is the job's file: the same last path element, or the same
// extension and a named stem that begins with the expected stem (page files of an upload).
bool matchesIngestedFile(std::string_view expected, std::string_view named);

// The backend's captured lines (the "python" buffer of the ServiceManager in the server).
struct LineSource {
  std::function<int64_t()> count;  // offset the next line will get
  // Lines whose offset is at least since, oldest first, at most max: (offset, message).
  std::function<std::vector<std::pair<int64_t, std::string>>(int64_t since, int max)> lines;
};

// What one watcher drives: fixed for its life.
struct WatchTarget {
  std::string jobID;
  std::string jobType;  // "file", "directory", "backup" or "restore"
  std::string expectedName;
  std::string backendJobID;  // the job_id sent to the backend; empty: no job-id rules
};

// The id in the first "[job=<id>]" tag of a message, if it has one.
std::optional<std::string_view> jobTag(std::string_view message);

// Applies one log line (any source) to the target's job. A line whose first job tag names
// another job than the target's backend job id is ignored. True when the line completed or
// failed the job, after which the watcher stops.
bool applyLogLine(jobs::JobTracker& tracker, const WatchTarget& target, std::string_view line);

// The backend's two log files in the log folder: LOGGING_LOG_DIRECTORY (default "logs"), a
// relative folder taken under rootDir.
std::vector<std::string> backendLogFiles(const std::string& rootDir);

class IngestionLogWatcher {
 public:
  // Start positions are taken here: the last kBufferWindow buffered lines and the last
  // kLogTailWindow bytes of each file, so lines written just before the start are seen.
  IngestionLogWatcher(jobs::JobTracker& tracker, WatchTarget target,
                      std::optional<LineSource> buffer, std::vector<std::string> files);

  // One round over all sources. False when the watcher is done: the job is gone, no longer
  // processing (unless it awaits a restore's outcome), past its deadline (then failed here),
  // or ended by a line.
  bool RunRound();

  // Reads every source up to its end now, applying each line, so that the job shows the
  // backend's own counts however much it wrote since the last round. True when a line ended
  // the job.
  bool CatchUp();

 private:
  jobs::JobTracker& tracker_;
  const WatchTarget target_;
  const std::optional<LineSource> buffer_;
  int64_t bufferPosition_ = 0;
  struct FileSource {
    std::string path;
    int64_t position = 0;
  };
  std::vector<FileSource> files_;
};

// A round reads each source until it is caught up, at most this many reads of it.
inline constexpr int kMaxReadsPerRound = 64;

// Starts a watcher task on the process's job tracker, one round a second, and returns at once.
// The backend's line buffer is read when a ServiceManager was registered (SetServiceManager).
void startIngestionLogWatcher(const std::string& jobID, const std::string& jobType,
                              const std::string& expectedName, const config::Config& cfg,
                              const logging::Logger& logger, const std::string& backendJobID);

// Before a job of the process's tracker is failed from outside (its backend ended, the server
// shuts down), its running watchers read the backend's lines to their end: a job the backend
// reported finished ends as the backend said, and any other shows the backend's last counts.
// True when a line ended the job.
bool SettleFromLog(const std::string& jobID);

}  // namespace velmo::ingestion
