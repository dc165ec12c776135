// Backups and restores from the console: each post becomes a tracked job that a log watcher
// moves along and the backend call itself ends; the reply is the job's progress card. The
// list of existing backups is read from the backend on each request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "jobs/job_tracker.h"
#include "pythonclient/client.h"
#include "webui/frame/console.h"
#include "webui/frame/console_routes.h"
#include "webui/status/status_view.h"

namespace velmo::webui {

void backupCreateHandler(const http::Request& req, http::Response& res, const Console& c);
void backupRestoreHandler(const http::Request& req, http::Response& res, const Console& c);
void backupListHandler(const http::Request& req, http::Response& res, const Console& c);

// The backups in the configured folder, in the backend's order; empty on any failure. The call
// runs under ctx (the request's, so a closed browser connection cancels it). When the backend
// gave no answer in time, or none at all, unavailable (when given) gets kNoBackupList.
std::vector<views::BackupEntry> fetchBackupList(const base::Context::Ptr& ctx,
                                                pythonclient::Client& client,
                                                const config::Config& cfg,
                                                std::string* unavailable = nullptr);

inline constexpr const char* kNoBackupList =
    "The backup list is not available: the backend service does not answer.";
std::vector<views::BackupEntry> parseBackupList(const velmo::v1::ToolResponse& reply);

// Ends a backup or restore job by the backend call's own answer, while the job still runs: an
// RPC error or an error reply fails it with "<kind> failed: <why>", a good reply completes it.
// kind is "Backup" or "Restore". A restore sent to a backend that then went away fails with
// ingestion::kRestoreInterrupted: its outcome comes with the backend's next start.
void endJobWithReply(jobs::JobTracker& tracker, const std::string& id, std::string_view kind,
                     const pythonclient::Client::Reply& reply, bool sent = false);

// The last element of a path, with "/" and "\" both separating, trailing separators ignored and
// a drive prefix ("C:") not part of it.
std::string lastPathElement(std::string_view path);

void addBackupRoutes(ConsoleRoutes& routes);

}  // namespace velmo::webui
