// The ingest page: upload and folder forms with their client-side queues, the self-refreshing
// active-jobs list (every 3 s) and recent history (every 10 s), and a help panel. The two lists
// are also served alone as the answers of their polls, and the active list as the out-of-band
// part of an upload's reply. Pure functions of job copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/ingestion_job.h"
#include "webui/frame/html.h"
#include "webui/frame/ranking.h"

namespace velmo::webui::views {

struct IngestPageData {
  std::vector<jobs::IngestionJob> ActiveJobs;
  std::vector<jobs::IngestionJob> RecentJobs;
  // The largest upload the server takes; the page refuses a larger queue before sending it.
  int64_t MaxUploadBytes = 0;
  // From the backend's list of what it reads: the file picker's accept list and the help text.
  std::string AcceptList;
  std::string FormatsHelp;
  // The largest file the backend ingests (INGEST_MAX_FILE_SIZE_MB, from its own reply).
  int64_t MaxFileSizeMB = 0;
  // What the help says happens to a file's chunks.
  BackendRanking Ranking;
};

void Ingest(Html& w, const IngestPageData& d);
// Running jobs under "Active Jobs", then jobs that just ended under "Recently Completed".
// The ranking names the cards' index stage.
void ActiveJobsList(Html& w, const std::vector<jobs::IngestionJob>& jobs,
                    jobs::TimePoint now = jobs::Clock::now(), const BackendRanking& ranking = {});
// Finished jobs as a table; a batch's files open in a modal.
void IngestHistory(Html& w, const std::vector<jobs::IngestionJob>& jobs,
                   jobs::TimePoint now = jobs::Clock::now());

bool hasProcessing(const std::vector<jobs::IngestionJob>& jobs);
bool hasRecentlyFinished(const std::vector<jobs::IngestionJob>& jobs);

// The names as a JSON array, then standard Base64 (with "=" padding).
std::string batchFilesB64(const std::vector<std::string>& names);
// Run time of an ended job for the history: "-" while it runs, "999ms" under a second, else
// seconds with one decimal ("12.3s").
std::string formatHistoryDuration(const jobs::IngestionJob& job);
// "-" without an end time; else "42s ago", "5m ago", "3h ago".
std::string formatTimeAgo(const std::optional<jobs::TimePoint>& end,
                          jobs::TimePoint now = jobs::Clock::now());

}  // namespace velmo::webui::views
