// The batch job of a multi-file upload: once a second it sums up its member jobs (one per file)
// into its own progress and message, and when every member has ended it completes or fails and
// removes the members, whose names it keeps. The members are hidden from the lists meanwhile.
// A member's outcome is taken once, the first time it is seen ended, and kept by the monitor, so
// the sum is exact whatever becomes of the member's job afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jobs/job_tracker.h"
#include "logging/logger.h"

namespace velmo::ingestion {

// What one monitor knows of its members, in member order; owned by the monitor's task.
struct BatchTally {
  enum class Outcome { Ingested, Skipped, Failed };
  struct Ended {
    Outcome outcome = Outcome::Ingested;
    std::string reason;  // why a failed member failed, or a skipped one was not read
  };
  std::vector<std::optional<Ended>> members;
};

// One look at the members (ids and names in upload order), remembering in tally what it saw
// end. The batch's progress is its share of members ended. True when the batch has ended.
bool checkBatch(jobs::JobTracker& tracker, const std::string& batchID,
                const std::vector<std::string>& memberIDs,
                const std::vector<std::string>& memberNames, const logging::Logger& logger,
                BatchTally& tally);

// Starts the monitor task on the process's tracker (first look after 1 s) and returns at once.
void monitorBatchJob(const std::string& batchID, std::vector<std::string> memberIDs,
                     std::vector<std::string> memberNames, const logging::Logger& logger);

}  // namespace velmo::ingestion
