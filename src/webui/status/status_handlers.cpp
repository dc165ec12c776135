#include "webui/status/status_handlers.h"

#include "config/env.h"
#include "ingestion/job_state.h"
#include "services/service_manager.h"
#include "webui/frame/layout_view.h"
#include "webui/frame/qdrant_probe.h"
#include "webui/frame/reply.h"
#include "webui/status/backup_handlers.h"
#include "webui/status/metrics_page.h"
#include "webui/status/status_view.h"

namespace velmo::webui {

namespace {

views::ServiceStatus pythonStatus(const Console& c) {
  if (c.manager == nullptr) return {"Python Service", "stopped", "", 0, ""};
  auto s = c.manager->GetPythonStatus();
  return {s.Name, s.Status, s.Uptime, s.RestartCount, s.LastError};
}

views::BackupPageData backupPage(const http::Request& req, const Console& c) {
  views::BackupPageData b;
  b.Backups = fetchBackupList(req.ctx, c.client, c.cfg);
  for (auto& job : ingestion::globalJobTracker().ListAllJobs()) {
    if ((job.Type == "backup" || job.Type == "restore") && job.Status == "processing") {
      b.ActiveJobs.push_back(std::move(job));
    }
  }
  b.DefaultDir = c.cfg.BackupDefaultDir;
  // The server hands its backend a data key, so its data is encrypted and a backup from
  // another machine needs that machine's key; an outside backend may have been given one.
  b.HasEncryption = c.manager != nullptr || !config::getenv("VELMO_ENCRYPTION_KEY", "").empty();
  return b;
}

}  // namespace

void statusPageHandler(const http::Request& req, http::Response& res, const Console& c) {
  c.logger.Info().Str("remote_addr", req.remote_addr).Msg("Status page request");
  views::StatusPageData d;
  d.GoStatus = {"Go Server", "running", "", 0, ""};
  d.PythonStatus = pythonStatus(c);
  d.QdrantRunning = checkQdrantRunning();
  d.QdrantPort = services::getQdrantHTTPPort();
  d.Metrics = buildMetricsPageData(c.collector);
  d.Backup = backupPage(req, c);

  views::Html w(64 * 1024);
  views::Layout(w, "Status", [&d](views::Html& h) { views::StatusPage(h, d); });
  writeHTML(res, 200, std::move(w).str());
}

void addStatusRoutes(ConsoleRoutes& routes) {
  routes.get("/ui/status", statusPageHandler);
  for (std::string service : {"go", "python"}) {
    routes.get("/ui/services/logs/" + service,
               [service](const http::Request& req, http::Response& res, const Console& c) {
                 logsHandler(req, res, c, service);
               });
  }
  for (std::string action : {"start", "stop", "restart"}) {
    routes.post("/ui/services/python/" + action,
                [action](const http::Request& req, http::Response& res, const Console& c) {
                  serviceControlHandler(req, res, c, action);
                });
  }
  routes.post("/ui/services/stop-all", stopAllHandler);
  routes.get("/ui/services/logs/download", logsDownloadHandler);
  addBackupRoutes(routes);
}

}  // namespace velmo::webui
