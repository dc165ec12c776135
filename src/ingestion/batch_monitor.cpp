#include "ingestion/batch_monitor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <optional>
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

// A failed batch names at most this many of its files in its error; its failed-files list
// holds them all.
constexpr size_t kNamedInError = 20;

std::string failedNames(const std::vector<jobs::FailedFile>& failed) {
  const size_t named = std::min(failed.size(), kNamedInError);
  std::string text = fmt::format("{}", fmt::join(failed | std::views::take(named) |
                                                     std::views::transform(&jobs::FailedFile::Name),
                                                 ", "));
  if (failed.size() > named) text += fmt::format(" and {} more", failed.size() - named);
  return text;
}

// The outcome of a member that has ended, or nothing while it runs. A member that is gone
// before it was ever seen ended was removed after it ended, and counts as done.
std::optional<BatchTally::Ended> endedMember(const std::optional<jobs::IngestionJob>& job) {
  using Outcome = BatchTally::Outcome;
  if (!job) return BatchTally::Ended{};
  if (job->Status == "completed") {
    const bool skipped = job->Counts && job->Counts->Skipped > 0;
    // Skipped unread (not as already ingested): the reason goes with the batch's list.
    std::string reason = skipped && !job->Counts->SkippedFiles.empty()
                             ? job->Counts->SkippedFiles.front().Reason
                             : std::string();
    return BatchTally::Ended{skipped ? Outcome::Skipped : Outcome::Ingested, std::move(reason)};
  }
  if (job->Status == "failed") return BatchTally::Ended{Outcome::Failed, failureReason(*job)};
  return std::nullopt;
}

}  // namespace

bool checkBatch(jobs::JobTracker& tracker, const std::string& batchID,
                const std::vector<std::string>& memberIDs,
                const std::vector<std::string>& memberNames, const logging::Logger& logger,
                BatchTally& tally) {
  tally.members.resize(memberIDs.size());
  jobs::FileCounts counts;
  std::string runningMessage;
  for (size_t i = 0; i < memberIDs.size(); ++i) {
    auto& seen = tally.members[i];
    if (!seen) {
      auto job = tracker.GetJob(memberIDs[i]);
      seen = endedMember(job);
      if (!seen) {
        if (runningMessage.empty()) runningMessage = job->Message;
        continue;
      }
    }
    switch (seen->outcome) {
      case BatchTally::Outcome::Ingested:
        ++counts.Ingested;
        break;
      case BatchTally::Outcome::Skipped:
        ++counts.Skipped;
        if (!seen->reason.empty()) {
          counts.SkippedFiles.push_back(
              {i < memberNames.size() ? memberNames[i] : memberIDs[i], seen->reason});
        }
        break;
      case BatchTally::Outcome::Failed:
        ++counts.Failed;
        counts.FailedFiles.push_back(
            {i < memberNames.size() ? memberNames[i] : memberIDs[i], seen->reason});
        break;
    }
  }
  const auto total = static_cast<int64_t>(memberIDs.size());
  const int64_t done = counts.Total();
  if (done < total) {
    std::string message = fmt::format("Processed {} of {} files", done, total);
    if (!runningMessage.empty()) message += " — " + runningMessage;
    (void)tracker.UpdateProgress(batchID, total > 0 ? done * 100 / total : 0, message);
    return false;
  }

  const int64_t completed = counts.Ingested + counts.Skipped;
  (void)tracker.SetCounts(batchID, counts);
  if (counts.AllIngested()) {
    (void)tracker.CompleteJob(batchID, fmt::format("Successfully ingested {} files", completed));
  } else if (completed == 0) {
    (void)tracker.FailJob(batchID, fmt::format("All {} files failed: {}", counts.Failed,
                                               failedNames(counts.FailedFiles)));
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
    BatchTally tally;
    auto next = std::chrono::steady_clock::now();
    do {
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
    } while (!checkBatch(globalJobTracker(), batchID, memberIDs, memberNames, logger, tally));
  }).detach();
}

}  // namespace velmo::ingestion
