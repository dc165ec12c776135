/*
 * Answers the ingest page and its polls, and starts folder ingestions and retries. Job state lives
 * in the global job tracker, which the handlers and the background tasks share. A start creates or
 * resets the job there, starts a log watcher for it, hands the backend call to a background task
 * and replies at once. The task fails the job when the call or its reply reports an error; after
 * an accepted call it leaves the job unfinished for the watcher to follow.
 */
#include "webui/ingest/ingest_handlers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/path.h"
#include "ingestion/job_hooks.h"
#include "ingestion/job_state.h"
#include "ingestion/job_uuid.h"
#include "ingestion/log_watcher.h"
#include "pythonclient/supported_formats.h"
#include "velmo.pb.h"
#include "webui/frame/backend_ranking.h"
#include "webui/frame/elapsed.h"
#include "webui/frame/form.h"
#include "webui/frame/layout_view.h"
#include "webui/frame/progress_card_view.h"
#include "webui/frame/reply.h"
#include "webui/frame/structured.h"
#include "webui/ingest/background.h"
#include "webui/ingest/ingest_replies_view.h"
#include "webui/ingest/ingest_view.h"
#include "webui/ingest/upload_handler.h"

namespace velmo::webui {

namespace {

using Steady = std::chrono::steady_clock;
// Shared by the page and the history poll, so a refresh shows the same span as the first view.
constexpr auto kHistoryWindow = std::chrono::hours(24);

void plainText(http::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

void failJob(const Console& c, const std::string& id, const std::string& error) {
  if (auto ok = ingestion::globalJobTracker().FailJob(id, error); !ok) {
    c.logger.Error().Str("job_id", id).Err(ok.error()).Msg("Failed to mark job as failed");
  }
}

// What the task needs after the request is gone, held by value. directoryIngestHandler fills it by
// position, so the order of the fields matters.
struct DirectoryTask {
  std::string jobID;
  std::string backendJobID;
  std::string resolved;
  bool force = false;
  int64_t count = 0;
};

void runDirectoryTask(const Console& c, const DirectoryTask& t, Steady::time_point start) {
  auto& tracker = ingestion::globalJobTracker();
  // A failed progress update is logged but does not stop the ingestion.
  if (auto ok = tracker.UpdateProgress(
          t.jobID, 10, "Preparing " + std::to_string(t.count) + " files for processing...");
      !ok) {
    c.logger.Error().Str("job_id", t.jobID).Err(ok.error()).Msg("Failed to update job progress");
  }
  velmo::v1::IngestDocumentsDirectoryRequest req;
  req.set_directory_path(t.resolved);
  req.set_force(t.force);
  req.set_job_id(t.backendJobID);
  // The reply then tells that the backend has taken the folder on, not that its files are done.
  req.set_sync(false);
  auto reply = c.client.IngestDocumentsDirectory(nullptr, req, c.cfg.PythonGRPCIngestionTimeout);
  // No reply at all: the call itself failed or ran out of time, so the reason is the RPC's status
  // text.
  if (!reply) {
    const std::string error = pythonclient::StatusText(reply.error());
    c.logger.Error().Str("job_id", t.jobID).Err(error).Msg("Directory ingestion failed");
    failJob(c, t.jobID, "Ingestion failed: " + error);
    c.collector.Record("directory_ingest_async", since(start), false);
    return;
  }
  // The call went through but the backend reports an error; its own words are preferred to the
  // fallback.
  if (reply->is_error()) {
    failJob(c, t.jobID, replyError(*reply, "Ingestion failed: unknown error"));
    c.collector.Record("directory_ingest_async", since(start), false);
    return;
  }
  (void)tracker.UpdateProgressIfProcessing(t.jobID, 20, "Processing in background...");
  c.logger.Info()
      .Str("job_id", t.jobID)
      .Int("duration_ms", elapsedMs(start))
      .Msg("Directory ingestion accepted (background processing)");
  // start was taken in the handler, so the duration covers the counting and setup as well as the
  // call.
  c.collector.Record("directory_ingest_async", since(start), true);
}

void runRetryTask(const Console& c, const SavedFile& t, Steady::time_point start) {
  auto reply = sendSavedFile(c, t);
  if (!reply) {
    const std::string error = pythonclient::StatusText(reply.error());
    c.logger.Error().Str("job_id", t.jobID).Err(error).Msg("Retry ingestion failed");
    failJob(c, t.jobID, "Ingestion failed: " + error);
    c.collector.Record("file_ingest_retry", since(start), false);
    return;
  }
  if (reply->is_error()) {
    failJob(c, t.jobID, replyError(*reply, ""));
    c.collector.Record("file_ingest_retry", since(start), false);
    return;
  }
  // The watcher takes the job on from here.
  c.collector.Record("file_ingest_retry", since(start), true);
}

// The card of the job as the reset left it; its first poll shows how it went on.
void writeRetryCard(http::Response& res, const jobs::IngestionJob& job) {
  views::Html w;
  views::ProgressBar(w, job, jobs::Clock::now(), keptRanking());
  writeHTML(res, 200, std::move(w).str());
}

}  // namespace

// Walks the tree with a list of folders still to visit instead of recursion, so depth costs no
// stack. For a folder with a.txt, a link and a subfolder holding b.txt it gives 3.
int64_t countFilesInDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return 1;
  int64_t count = 0;
  std::vector<std::string> pending{path};
  while (!pending.empty()) {
    // Taken out before the loop below pushes subfolders, which may reallocate pending.
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;  // a folder that cannot be listed is passed over
    while (const dirent* entry = ::readdir(d)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = base::JoinPath(dir, name);
      if (::lstat(child.c_str(), &st) != 0) continue;
      // A link to a folder is not S_ISDIR under lstat, so a link back up the tree cannot make the
      // walk loop.
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(child);
      } else {
        ++count;
      }
    }
    ::closedir(d);
  }
  return count;
}

void ingestPageHandler(const http::Request& req, http::Response& res, const Console& c) {
  const auto start = Steady::now();
  c.logger.Info().Str("remote_addr", req.remote_addr).Msg("Ingestion page request");
  auto& tracker = ingestion::globalJobTracker();
  const auto formats = pythonclient::GlobalSupportedFormats().Get(c.client);
  // Filled by position, so the order here must follow the members of IngestPageData.
  views::IngestPageData data{tracker.ListActiveJobs(),  tracker.ListRecentHistory(kHistoryWindow),
                             c.cfg.WebUIMaxUploadBytes, formats.AcceptList(),
                             formats.HelpText(),        formats.maxFileSizeMB,
                             backendRanking(c.client)};
  views::Html w(64 * 1024);
  views::Layout(w, "Ingest Files", [&data](views::Html& h) { views::Ingest(h, data); });
  writeHTML(res, 200, std::move(w).str());
  c.logger.Info().Int("duration_ms", elapsedMs(start)).Msg("Ingestion page request completed");
}

// Makes no use of the console's client: the ranking comes from keptRanking(), where the page asks
// backendRanking().
void activeJobsHandler(const http::Request&, http::Response& res, const Console&) {
  views::Html w;
  views::ActiveJobsList(w, ingestion::globalJobTracker().ListActiveJobs(), jobs::Clock::now(),
                        keptRanking());
  writeHTML(res, 200, std::move(w).str());
}

void ingestHistoryHandler(const http::Request&, http::Response& res, const Console&) {
  views::Html w;
  views::IngestHistory(w, ingestion::globalJobTracker().ListRecentHistory(kHistoryWindow));
  writeHTML(res, 200, std::move(w).str());
}

void directoryIngestHandler(const http::Request& req, http::Response& res, const Console& c) {
  const auto start = Steady::now();
  // Each refusal below goes through here, so each is also recorded as unsuccessful.
  auto failed = [&](std::string_view message) {
    renderHTMLError(res, message);
    c.collector.Record("webui_directory_ingest", since(start), false);
  };
  const Form form = parseForm(req);
  if (form.error()) {
    c.logger.Error().Err(*form.error()).Msg("Failed to parse form");
    return failed("Invalid form data");
  }
  const std::string path = form.trimmed("directory_path");
  const std::string fileType = form.trimmed("file_type");
  const bool force = form.value("force") == "true";
  if (path.empty()) return failed("Directory path is required");

  // A relative path is taken from RootDir. The replies show path as typed, while the watcher and
  // the backend get resolved.
  const std::string resolved =
      base::IsAbsolutePath(path) ? base::CleanPath(path) : base::JoinPath(c.cfg.RootDir, path);
  struct stat st {};
  // Only a missing path is told apart here; another stat error, such as a parent folder that may
  // not be entered, goes on to the count, which gives 0 for what it cannot read.
  if (::stat(resolved.c_str(), &st) != 0 && errno == ENOENT) {
    c.logger.Warn().Str("directory_path", resolved).Msg("Directory does not exist");
    return failed("Directory does not exist: " + path);
  }
  const int64_t count = countFilesInDirectory(resolved);
  if (count == 0) return failed("No files found in directory");

  c.logger.Info()
      .Str("directory_path", path)
      .Str("file_type", fileType)
      .Int("file_count", count)
      .Bool("force", force)
      .Msg("Directory ingestion request");
  // The watcher and the request carry the same backend ID, which is separate from the tracker's
  // job->ID.
  const std::string backendJobID = ingestion::newJobUUID();
  auto job = ingestion::globalJobTracker().CreateJob("directory", path, count,
                                                     ingestion::ingestionDeadline(c.cfg));
  // Started before the call goes out, so that the watcher is in place when the backend begins.
  ingestion::startIngestionLogWatcher(job->ID, "directory", resolved, c.cfg, c.logger,
                                      backendJobID);
  c.logger.Info()
      .Str("job_id", job->ID)
      .Str("job_uuid", backendJobID)
      .Str("directory_path", resolved)
      .Msg("Created directory ingestion job");
  // The task can outlive this handler, so all is copied except c, which must live until the
  // background tasks have ended.
  runInBackground([&c, start, task = DirectoryTask{job->ID, backendJobID, resolved, force, count}] {
    runDirectoryTask(c, task, start);
  });

  views::Html w;
  views::DirectoryIngestStarted(w, path, count, job->ID);
  writeHTML(res, 200, std::move(w).str());
  // Records only that the job was started; its backend call is recorded by runDirectoryTask under
  // another name.
  c.collector.Record("webui_directory_ingest", since(start), true);
}

void retryJobHandler(const http::Request& req, http::Response& res, const Console& c) {
  const auto start = Steady::now();
  const std::string id = parseForm(req).value("job_id");
  if (id.empty()) return plainText(res, 400, "job_id required");

  // A retry is timed from its own start, not from the first attempt's.
  auto job =
      ingestion::globalJobTracker().ResetJobForRetry(id, ingestion::ingestionDeadline(c.cfg));
  // When the tracker gives no job back, its error becomes the plain-text answer.
  if (!job) {
    c.logger.Error().Err(job.error()).Str("job_id", id).Msg("Failed to reset job for retry");
    return plainText(res, 400, job.error().what());
  }
  if (job->OriginalFilePath.empty()) {
    // Folder, batch, backup, restore and MCP jobs have no file of their own to send again.
    failJob(c, id, "Original file path not available for retry");
    return writeRetryCard(res, *job);
  }
  // Each attempt gets a backend ID of its own, while the tracker's job keeps id.
  const std::string backendJobID = ingestion::newJobUUID();
  ingestion::startIngestionLogWatcher(id, "file", job->OriginalFilePath, c.cfg, c.logger,
                                      backendJobID);
  runInBackground(
      [&c, start,
       task = SavedFile{id, backendJobID, job->OriginalFilePath, job->OriginalSource,
                        job->ForceReindex, job->FileName}] { runRetryTask(c, task, start); });
  writeRetryCard(res, *job);
}

void addIngestRoutes(ConsoleRoutes& routes) {
  routes.get("/ui/ingest", ingestPageHandler);
  routes.post(std::string(kUploadPath), fileIngestHandler);
  routes.post("/ui/ingest/directory", directoryIngestHandler);
  routes.get("/ui/ingest/active", activeJobsHandler);
  routes.get("/ui/ingest/history", ingestHistoryHandler);
  routes.post("/ui/ingest/retry", retryJobHandler);
}

}  // namespace velmo::webui
