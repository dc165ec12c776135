// The short answers of the ingest actions: the notice of an accepted upload (with a note per
// refused file and, out of band, the fresh active-jobs list), and the notice of a started folder
// ingestion whose placeholder turns into the job's progress card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jobs/ingestion_job.h"
#include "webui/frame/html.h"
#include "webui/frame/ranking.h"

namespace velmo::webui::views {

struct UploadReplyData {
  std::vector<std::string> Accepted;  // names of the saved files, in upload order
  std::vector<std::string> Refused;   // one note per file that could not be saved
  std::vector<jobs::IngestionJob> ActiveJobs;
  BackendRanking Ranking;  // names the cards' index stage
};

void UploadReply(Html& w, const UploadReplyData& d);

// path is the folder as the user typed it.
void DirectoryIngestStarted(Html& w, const std::string& path, int64_t fileCount,
                            const std::string& jobID);

}  // namespace velmo::webui::views
