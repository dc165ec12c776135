/*
 * Starts backup and restore jobs from the web console and lists the existing backups. The two POST
 * handlers check their form, hand a backend call to startJob and answer at once with a progress
 * card; the call runs on a detached thread, and endJobWithReply turns its outcome into the job's
 * final state. Request and thread share only the global job tracker, keyed by the job id, and the
 * backend client. Listing works differently: it calls the backend within the request and renders
 * the parsed reply as a table.
 */
#include "webui/status/backup_handlers.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <thread>

#include "config/env.h"
#include "ingestion/job_hooks.h"
#include "ingestion/job_state.h"
#include "ingestion/job_uuid.h"
#include "ingestion/log_watcher.h"
#include "pythonclient/repeat_rule.h"
#include "webui/frame/form.h"
#include "webui/frame/progress_card_view.h"
#include "webui/frame/reply.h"
#include "webui/frame/structured.h"

namespace velmo::webui {

namespace {

using Clock = std::chrono::steady_clock;

// A job may run as long as its call, plus time for the watcher to see the last lines.
jobs::TimePoint jobDeadline(const config::Config& cfg) {
  // The grace keeps the job's deadline behind the call's own timeout, so a call that times out can
  // still report its own error.
  return jobs::Clock::now() +
         std::chrono::duration_cast<jobs::Clock::duration>(cfg.BackupGRPCTimeout) +
         ingestion::kJobDeadlineGrace;
}

// Reads the job back from the tracker, so the card shows its state at this moment. If the job is
// no longer there, the reply is an empty page with status 200.
void replyWithCard(http::Response& res, const std::string& id) {
  views::Html w;
  if (auto job = ingestion::globalJobTracker().GetJob(id)) views::ProgressBar(w, *job);
  writeHTML(res, 200, std::move(w).str());
}

// Makes the job, its log watcher and the task that makes the backend call (which is given the
// job's id), and gives the id. The call outlives the request: it has its own deadline.
std::string startJob(
    const Console& c, const std::string& type, const std::string& displayName,
    const std::string& watchedName,
    std::function<pythonclient::Client::Reply(pythonclient::Client&, const std::string& id)> call) {
  const std::string id = ingestion::newJobUUID();
  // The job has to exist before the watcher and the thread start, since both refer to it by this
  // id.
  ingestion::globalJobTracker().CreateJobWithID(id, type, displayName, 1, jobDeadline(c.cfg));
  ingestion::startIngestionLogWatcher(id, type, watchedName, c.cfg, c.logger, id);
  const std::string kind = type == "backup" ? "Backup" : "Restore";
  // The thread may outlive the request, so it copies everything except the client, which is held
  // by reference and must stay alive until the call returns. The Console itself is not captured.
  std::thread([&client = c.client, call = std::move(call), id, kind] {
    // Without a verified connection the call fails at once, unsent.
    const bool sent = client.Verified();
    auto reply = call(client, id);
    endJobWithReply(ingestion::globalJobTracker(), id, kind, reply, sent);
  }).detach();
  return id;
}

// Without a line break find gives npos, and substr then returns the whole text.
std::string firstLine(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

// Accepts both kinds of separator, whatever the platform: "/data/b1/" and "C:\data\b1" both give
// "b1", while a path of separators alone gives an empty string.
std::string lastPathElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // A drive prefix can only remain when there was no separator, as in "C:b1", which becomes "b1".
  if (sep == std::string_view::npos && last.size() >= 2 && last[1] == ':') last.remove_prefix(2);
  return std::string(last);
}

void endJobWithReply(jobs::JobTracker& tracker, const std::string& id, std::string_view kind,
                     const pythonclient::Client::Reply& reply, bool sent) {
  // The client fails a restore whose connection broke after sending as of unknown outcome; one
  // whose backend went away otherwise is unavailable or cancelled.
  const auto lost = [&] {
    const auto code = reply.error().error_code();
    // The word is compared with the kind startJob passes, so the spelling must match there. If the
    // call was never sent, nothing can have been restored, and the plain failure message is right.
    return sent && kind == "Restore" &&
           (code == grpc::UNAVAILABLE || code == grpc::CANCELLED ||
            pythonclient::IsOutcomeUnknown(reply.error()));
  };
  // This has to come before the general failure below. lost() reads reply.error(), so it may run
  // only after !reply has shown that there is an error. A restore that was sent and ended as
  // UNAVAILABLE is reported as interrupted; a backup with the same code simply failed.
  if (!reply && lost()) {
    (void)tracker.FailJobIfProcessing(
        id, ingestion::restoreInterruptedError(pythonclient::StatusText(reply.error())));
    return;
  }
  if (!reply) {
    (void)tracker.FailJobIfProcessing(
        id, fmt::format("{} failed: {}", kind, pythonclient::StatusText(reply.error())));
    return;
  }
  // The call went through, but the tool itself reported an error.
  if (reply->is_error()) {
    (void)tracker.FailJobIfProcessing(
        id, fmt::format("{} failed: {}", kind, replyError(*reply, "unknown error")));
    return;
  }
  // Only the first line becomes the job's message: "Done\nmore" gives "Done", and an empty one
  // falls back to, for instance, "Backup completed".
  const std::string done = firstLine(reply->text());
  (void)tracker.CompleteJobIfProcessing(id,
                                        done.empty() ? fmt::format("{} completed", kind) : done);
}

void backupCreateHandler(const http::Request& req, http::Response& res, const Console& c) {
  const auto start = Clock::now();
  const Form form = parseForm(req);
  const std::string label = form.trimmed("label");
  std::string folder = form.trimmed("output_dir");
  if (folder.empty()) folder = c.cfg.BackupDefaultDir;

  // Copied into the closure along with the form values, because the call runs after this handler
  // has returned.
  const auto timeout = c.cfg.BackupGRPCTimeout;
  const std::string id =
      startJob(c, "backup", label, label,
               [folder, label, timeout](pythonclient::Client& client, const std::string& jobID) {
                 velmo::v1::CreateBackupRequest call;
                 call.set_output_dir(folder);
                 call.set_label(label);
                 call.set_job_id(jobID);
                 return client.CreateBackup(nullptr, call, timeout);
               });
  replyWithCard(res, id);
  // Measures how long it took to start the job, not the backup itself; the true says nothing about
  // how the job ends.
  c.collector.Record("webui_backup_create", Clock::now() - start, true);
}

void backupRestoreHandler(const http::Request& req, http::Response& res, const Console& c) {
  const auto start = Clock::now();
  const Form form = parseForm(req);
  const std::string path = form.trimmed("backup_path");
  // All checks come before startJob, so a refused request leaves no job behind. The confirmation
  // must be exactly "true".
  if (path.empty()) return renderHTMLError(res, "Backup path is required");
  if (form.value("confirm") != "true") {
    return renderHTMLError(res, "You must confirm the restore operation");
  }
  // The old key is a secret: an address ends up in histories and logs, a form body does not.
  http::Request addressOnly;
  // Copying only the target makes parseForm see the address parameters without the body, so a key
  // sent in the body is not refused here.
  addressOnly.target = req.target;
  if (parseForm(addressOnly).has("old_encryption_key")) {
    return renderHTMLError(res, "Send the old encryption key in the form, not in the address");
  }
  // Goes into the backend call alone; the job's name and the log watcher are given only the path.
  const std::string key = form.trimmed("old_encryption_key");

  const auto timeout = c.cfg.BackupGRPCTimeout;
  const std::string id =
      startJob(c, "restore", lastPathElement(path), path,
               [path, key, timeout](pythonclient::Client& client, const std::string& jobID) {
                 velmo::v1::RestoreBackupRequest call;
                 call.set_backup_path(path);
                 call.set_old_encryption_key(key);
                 call.set_job_id(jobID);
                 return client.RestoreBackup(nullptr, call, timeout);
               });
  replyWithCard(res, id);
  c.collector.Record("webui_backup_restore", Clock::now() - start, true);
}

// Tolerates incomplete replies: missing text becomes empty, a missing flag becomes false, and
// items that are not structs are skipped. Without a "backups" list the result is empty, even if
// "skipped" has entries.
std::vector<views::BackupEntry> parseBackupList(const velmo::v1::ToolResponse& reply) {
  std::vector<views::BackupEntry> out;
  if (!reply.has_structured()) return out;
  const auto* list = listField(reply.structured(), "backups");
  if (list == nullptr) return out;
  for (const auto& item : list->values()) {
    if (!item.has_struct_value()) continue;
    const auto& s = item.struct_value();
    views::BackupEntry e;
    e.Path = stringField(s, "path").value_or("");
    e.Name = stringField(s, "name").value_or("");
    e.Timestamp = stringField(s, "timestamp").value_or("");
    e.Label = stringField(s, "label").value_or("");
    e.SizeHuman = stringField(s, "size_human").value_or("");
    e.EncryptionEnabled = boolField(s, "encryption_enabled").value_or(false);
    e.Origin = stringField(s, "origin").value_or("");
    e.WrittenHere = boolField(s, "written_here").value_or(false);
    out.push_back(std::move(e));
  }
  // Shown too, with the reason, so that a folder another account planted is not a mystery.
  if (const auto* refused = listField(reply.structured(), "skipped")) {
    for (const auto& item : refused->values()) {
      if (!item.has_struct_value()) continue;
      const auto& s = item.struct_value();
      views::BackupEntry e;
      e.Path = stringField(s, "path").value_or("");
      e.Name = stringField(s, "name").value_or("");
      e.Problem = stringField(s, "reason").value_or("");
      // Refused entries always carry a non-empty Problem, which tells them apart from the usable
      // ones above.
      if (e.Problem.empty()) e.Problem = "cannot be restored";
      out.push_back(std::move(e));
    }
  }
  return out;
}

// An empty result can mean no backups or a failed call. The unavailable text is set only for a
// timeout or an unreachable backend and otherwise left as it was; callers that don't need it may
// pass null.
std::vector<views::BackupEntry> fetchBackupList(const base::Context::Ptr& ctx,
                                                pythonclient::Client& client,
                                                const config::Config& cfg,
                                                std::string* unavailable) {
  velmo::v1::ListBackupsRequest call;
  call.set_backups_dir(cfg.BackupDefaultDir);
  auto reply = client.ListBackups(ctx, call);
  if (!reply) {
    const auto code = reply.error().error_code();
    if (unavailable != nullptr &&
        (code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::UNAVAILABLE)) {
      *unavailable = kNoBackupList;
    }
    return {};
  }
  return parseBackupList(*reply);
}

void backupListHandler(const http::Request& req, http::Response& res, const Console& c) {
  views::BackupPageData d;
  // Within the status page's deadline, as the page itself.
  auto scope = base::Context::WithTimeout(req.ctx, std::chrono::seconds(5));
  d.Backups = fetchBackupList(scope, c.client, c.cfg, &d.ListError);
  // The call has returned by now, so the timed context can be ended without waiting for its five
  // seconds.
  scope->Cancel();
  d.DefaultDir = c.cfg.BackupDefaultDir;
  views::Html w;
  views::BackupTable(w, d);
  writeHTML(res, 200, std::move(w).str());
}

// Create and restore start work and are therefore POST only; the list just reads.
void addBackupRoutes(ConsoleRoutes& routes) {
  routes.post("/ui/backup/create", backupCreateHandler);
  routes.post("/ui/backup/restore", backupRestoreHandler);
  routes.get("/ui/backup/list", backupListHandler);
}

}  // namespace velmo::webui
