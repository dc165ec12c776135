// The batch job of a multi-file upload: once a second it sums up its member jobs (one per file)
// into its own progress and message, and when every member has ended it completes or fails and
// removes the members, whose names it keeps. The members are hidden from the lists meanwhile.
#pragma once

#include <string>
#include <vector>

#include "jobs/job_tracker.h"
#include "logging/logger.h"

namespace velmo::ingestion {

// One look at the members (ids and names in upload order). True when the batch has ended.
bool checkBatch(jobs::JobTracker& tracker, const std::string& batchID,
                const std::vector<std::string>& memberIDs,
                const std::vector<std::string>& memberNames, const logging::Logger& logger);

// Starts the monitor task on the process's tracker (first look after 1 s) and returns at once.
void monitorBatchJob(const std::string& batchID, std::vector<std::string> memberIDs,
                     std::vector<std::string> memberNames, const logging::Logger& logger);

}  // namespace velmo::ingestion
