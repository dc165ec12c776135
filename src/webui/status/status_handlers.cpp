#include "webui/status/status_handlers.h"

#include <algorithm>
#include <chrono>

#include "base/context.h"
#include "config/env.h"
#include "ingestion/job_state.h"
#include "services/service_manager.h"
#include "webui/frame/backend_ranking.h"
#include "webui/frame/layout_view.h"
#include "webui/frame/qdrant_probe.h"
#include "webui/frame/reply.h"
#include "webui/frame/store_health.h"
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

// The page's backend calls together at most, as the dashboard's: a backend that hangs must
// not hold the page for the RPCs' general deadline.
constexpr auto kPageCallTimeout = std::chrono::seconds(5);

views::BackupPageData backupPage(const http::Request& req, const Console& c, bool responding) {
  views::BackupPageData b;
  if (responding) {
    auto scope = base::Context::WithTimeout(req.ctx, kPageCallTimeout);
    b.Backups = fetchBackupList(scope, c.client, c.cfg, &b.ListError);
    scope->Cancel();
  } else {
    b.ListError = kNoBackupList;
  }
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

// The services tab's part of the page: the three cards and the store's health. A backend that
// runs but did not answer its health check in time shows as not responding. False when the
// health check got no answer in time, so the page asks nothing more of the backend.
bool fillServices(views::StatusPageData& d, const Console& c) {
  d.GoStatus = {"Velmo Server", "running", "", 0, ""};
  d.PythonStatus = pythonStatus(c);
  d.QdrantRunning = checkQdrantRunning();
  d.QdrantPort = services::getQdrantHTTPPort();
  const auto health = askBackendHealth(c.client);
  d.StoreFailure = health.storeFailure;
  d.PythonPort = health.port;
  // Only a process that is there can hang: "failed" too, as the health monitor calls a live
  // backend that misses its checks.
  const auto& status = d.PythonStatus.Status;
  if (!health.notResponding) return true;
  if (status != "running" && status != "failed") return false;
  d.PythonStatus.Status = "not-responding";
  d.PythonStatus.LastError =
      "No answer to its health check within 3s: searches, listings and ingestion wait for it "
      "or fail (" +
      health.detail + ")";
  return false;
}

int64_t logPaneStart(const Console& c, std::string_view service) {
  if (c.manager == nullptr) return 0;
  return std::max<int64_t>(0, c.manager->GetLogCount(service) - views::kLogPaneOpeningLines);
}

}  // namespace

void statusPageHandler(const http::Request& req, http::Response& res, const Console& c) {
  c.logger.Info().Str("remote_addr", req.remote_addr).Msg("Status page request");
  views::StatusPageData d;
  const bool responding = fillServices(d, c);
  // Asked of the backend only when it answered its health check; else the last answer kept.
  d.Ranking = responding ? backendRanking(c.client) : keptRanking();
  d.Metrics = buildMetricsPageData(c.collector);
  d.Backup = backupPage(req, c, responding);
  d.GoLogStart = logPaneStart(c, "go");
  d.PythonLogStart = logPaneStart(c, "python");

  views::Html w(64 * 1024);
  views::Layout(w, "Status", [&d](views::Html& h) { views::StatusPage(h, d); });
  writeHTML(res, 200, std::move(w).str());
}

void servicesGridHandler(const http::Request&, http::Response& res, const Console& c) {
  views::StatusPageData d;
  fillServices(d, c);
  d.Ranking = keptRanking();
  views::Html w(8 * 1024);
  views::ServicesGrid(w, d);
  res.set_header("Cache-Control", "no-store");
  writeHTML(res, 200, std::move(w).str());
}

void addStatusRoutes(ConsoleRoutes& routes) {
  routes.get("/ui/status", statusPageHandler);
  routes.get("/ui/status/services", servicesGridHandler);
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
