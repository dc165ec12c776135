#include "ingestion/batch_monitor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <thread>

#include "ingestion/job_state.h"

namespace velmo::ingestion {

bool checkBatch(jobs::JobTracker& tracker, const std::string& batchID,
                const std::vector<std::string>& memberIDs,
                const std::vector<std::string>& memberNames, const logging::Logger& logger) {
  int64_t completed = 0;
  int64_t failed = 0;
  int64_t progressSum = 0;
  std::vector<std::string> failedNames;
  std::string runningMessage;
  for (size_t i = 0; i < memberIDs.size(); ++i) {
    auto job = tracker.GetJob(memberIDs[i]);
    if (!job || job->Status == "completed") {
      // A member that is gone was removed after it ended.
      ++completed;
      progressSum += 100;
    } else if (job->Status == "failed") {
      ++failed;
      progressSum += 100;
      failedNames.push_back(i < memberNames.size() ? memberNames[i] : job->FileName);
    } else {
      progressSum += job->Progress;
      if (runningMessage.empty()) runningMessage = job->Message;
    }
  }
  const auto total = static_cast<int64_t>(memberIDs.size());
  if (completed + failed < total) {
    std::string message = fmt::format("Processed {} of {} files", completed + failed, total);
    if (!runningMessage.empty()) message += " — " + runningMessage;
    (void)tracker.UpdateProgress(batchID, total > 0 ? progressSum / total : 0, message);
    return false;
  }

  const std::string names = fmt::format("{}", fmt::join(failedNames, ", "));
  if (failed == 0) {
    (void)tracker.CompleteJob(batchID, fmt::format("Successfully ingested {} files", completed));
  } else if (completed == 0) {
    (void)tracker.FailJob(batchID, fmt::format("All {} files failed: {}", failed, names));
  } else {
    (void)tracker.CompleteJob(batchID, fmt::format("Ingested {} of {} files ({} failed: {})",
                                                   completed, total, failed, names));
  }
  for (const auto& id : memberIDs) (void)tracker.DeleteJob(id);
  logger.Info()
      .Str("batch_job_id", batchID)
      .Int("completed", completed)
      .Int("failed", failed)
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
