#include "ingestion/batch_monitor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <ranges>
#include <thread>

#include "ingestion/job_state.h"

namespace velmo::ingestion {

namespace {

// Why a member failed, in the backend's words where its watcher kept them.
std::string failureReason(const jobs::IngestionJob& member) {
  if (member.Counts && !member.Counts->FailedFiles.empty()) {
    return member.Counts->FailedFiles.front().Reason;
  }
  return member.Error;
}

}  // namespace

bool checkBatch(jobs::JobTracker& tracker, const std::string& batchID,
                const std::vector<std::string>& memberIDs,
                const std::vector<std::string>& memberNames, const logging::Logger& logger) {
  jobs::FileCounts counts;
  int64_t progressSum = 0;
  std::string runningMessage;
  for (size_t i = 0; i < memberIDs.size(); ++i) {
    auto job = tracker.GetJob(memberIDs[i]);
    if (!job || job->Status == "completed") {
      // A member that is gone was removed after it ended.
      if (job && job->Counts && job->Counts->Skipped > 0) {
        ++counts.Skipped;
      } else {
        ++counts.Ingested;
      }
      progressSum += 100;
    } else if (job->Status == "failed") {
      ++counts.Failed;
      progressSum += 100;
      const std::string& name = i < memberNames.size() ? memberNames[i] : job->FileName;
      counts.FailedFiles.push_back({name, failureReason(*job)});
    } else {
      progressSum += job->Progress;
      if (runningMessage.empty()) runningMessage = job->Message;
    }
  }
  const auto total = static_cast<int64_t>(memberIDs.size());
  const int64_t done = counts.Total();
  if (done < total) {
    std::string message = fmt::format("Processed {} of {} files", done, total);
    if (!runningMessage.empty()) message += " — " + runningMessage;
    (void)tracker.UpdateProgress(batchID, total > 0 ? progressSum / total : 0, message);
    return false;
  }

  const int64_t completed = counts.Ingested + counts.Skipped;
  (void)tracker.SetCounts(batchID, counts);
  if (counts.AllIngested()) {
    (void)tracker.CompleteJob(batchID, fmt::format("Successfully ingested {} files", completed));
  } else if (completed == 0) {
    (void)tracker.FailJob(
        batchID,
        fmt::format(
            "All {} files failed: {}", counts.Failed,
            fmt::join(counts.FailedFiles | std::views::transform(&jobs::FailedFile::Name), ", ")));
  } else {
    // Some files went in, some did not: the job completes, and says how many of each.
    (void)tracker.CompleteJob(batchID, jobs::ProcessedFilesText(counts));
  }
  for (const auto& id : memberIDs) (void)tracker.DeleteJob(id);
  logger.Info()
      .Str("batch_job_id", batchID)
      .Int("completed", completed)
      .Int("skipped", counts.Skipped)
      .Int("failed", counts.Failed)
      .Msg("Batch ingestion finished");
  return true;
}

void monitorBatchJob(const std::string& batchID, std::vector<std::string> memberIDs,
                     std::vector<std::string> memberNames, const logging::Logger& logger) {
  // Detached: the members end by their deadlines at the latest, and the monitor with them.
  std::thread([batchID, memberIDs = std::move(memberIDs), memberNames = std::move(memberNames),
               logger] {
    auto next = std::chrono::steady_clock::now();
    do {
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
    } while (!checkBatch(globalJobTracker(), batchID, memberIDs, memberNames, logger));
  }).detach();
}

}  // namespace velmo::ingestion
