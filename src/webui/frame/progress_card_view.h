// The progress card of one tracked job (upload, batch, folder, backup or restore), rendered from
// a copy of the job. While the job runs the card asks for a fresh copy of itself every 2 s and
// replaces itself with the answer; a finished job's card carries no polling, so it stays put.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "jobs/ingestion_job.h"
#include "webui/frame/html.h"
#include "webui/frame/ranking.h"

namespace velmo::webui::views {

// The card: one div of class "progress-container". The ranking names the index stage.
void ProgressBar(Html& w, const jobs::IngestionJob& job, jobs::TimePoint now = jobs::Clock::now(),
                 const BackendRanking& ranking = {});

// The drawing state of a job that completed with failed files (never a stored status).
inline constexpr std::string_view kPartialStatus = "partial";

// Classes by job status ("processing" or anything else, "completed", "failed", kPartialStatus).
std::string_view getProgressFillClass(std::string_view status);
std::string_view getStatusIconClass(std::string_view status);
std::string_view getStatusMessageClass(std::string_view status);
std::string_view getProgressPercentageClass(std::string_view status);
// Badge by job type: "batch", "directory", "backup", "restore"; anything else shows as a file.
std::string_view getJobTypeBadgeClass(std::string_view type);
std::string_view getJobTypeLabel(std::string_view type);

// Whether a job type is an ingestion (not a backup or restore): only those get a search link
// and a retry.
bool IsIngestionJob(std::string_view type);
// The heading of a finished job in its type's words: "Backup Complete", "Restore Failed",
// "Ingestion Completed with Failures", ...
std::string_view JobOutcomeTitle(const jobs::IngestionJob& job);
// The completion note: "Successfully processed …" only when every file went in; otherwise
// "Processed N files: X ingested, Y skipped, Z failed".
std::string CompletionText(const jobs::IngestionJob& job);
// The job's failed files one a line with their reasons, folded; nothing when none failed.
// onCard: the list is fetched from GET /ui/ingest/jobs/<id>/failed the first time it is opened
// and keeps its id and hx-preserve, so that a card stays small however many files failed and a
// list the user opened stays open while the job lists around it refresh (one per job on a
// page). Otherwise (a final notice, shown once) the items are written in place.
void FailedFilesList(Html& w, const jobs::IngestionJob& job, bool onCard = false);
// The items of the two folded lists of a card, as fetched when opened: the failed files with
// their reasons, and a batch's file names.
void FailedFileItems(Html& w, const jobs::IngestionJob& job);
void BatchFileItems(Html& w, const jobs::IngestionJob& job);

void statusIcon(Html& w, std::string_view status);
// Stage order: "preparing" 0 up to "complete" 5, "failed" 6, any other text -1.
int stageIndex(std::string_view stage);
std::string_view stageStepClass(std::string_view step, std::string_view current);
std::string_view stageConnectorClass(std::string_view step, std::string_view current);
void stageStep(Html& w, std::string_view step, std::string_view current, std::string_view label);

// Names over 50 bytes become their first 30 bytes, "..." and their last 15 bytes; the cuts
// never split a character, so such a name may come out a little shorter.
std::string truncateFileName(std::string_view name);
// Elapsed time of the job (to its end, or to now while it runs): "12s", "2m 5s", "3h 25m".
std::string formatJobDuration(const jobs::IngestionJob& job,
                              jobs::TimePoint now = jobs::Clock::now());

// Whether the lower-case text contains any of the (lower-case) keywords.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> keywords);
// What kind of failure an error text describes, and what the user may do about it.
std::string_view categorizeErrorLabel(std::string_view error);
std::string_view categorizeErrorSuggestion(std::string_view error);

}  // namespace velmo::webui::views
