/*
 * Brings the console up in a fixed order: job handling gets the service manager, leftover uploads
 * are swept, the clean-up starts, and one Console is built and shared by the handlers of each
 * page. The pages add themselves through a single ConsoleRoutes, whose status is read once at the
 * end.
 */
#include "webui/routes.h"

#include <memory>

#include "ingestion/job_hooks.h"
#include "ingestion/job_state.h"
#include "ingestion/upload_files.h"
#include "webui/dashboard/dashboard_handlers.h"
#include "webui/documents/documents_handlers.h"
#include "webui/frame/console_routes.h"
#include "webui/ingest/ingest_handlers.h"
#include "webui/ingest/progress_handlers.h"
#include "webui/ingest/upload_handler.h"
#include "webui/mcp_setup/mcp_handlers.h"
#include "webui/search/search_handlers.h"
#include "webui/status/status_handlers.h"

namespace velmo::webui {

const std::string_view kStreamedUploadPath = kUploadPath;

base::Status RegisterRoutes(http::Router& mux, pythonclient::Client& client,
                            metrics::Collector& collector, const config::Config& cfg,
                            const logging::Logger& logger, services::ServiceManager* manager,
                            std::function<void()> shutdown) {
  ingestion::SetServiceManager(manager);
  // Upload files that no job holds are left over from an earlier run.
  const std::string uploads = ingestion::uploadTempDir(cfg.RootDir);
  // Done before any console route exists, so a file from a new upload cannot be taken for a
  // leftover.
  if (int removed = ingestion::sweepOrphanUploads(uploads, ingestion::globalJobTracker()); removed > 0) {
    logger.Info().Int("removed_files", removed).Msg("Removed leftover upload files");
  }
  ingestion::startJobCleanup(&logger, uploads);

  // Handlers keep a reference to it for the life of the process.
  static std::unique_ptr<Console> console;
  // A second call would destroy the Console that handlers registered by the first still refer to,
  // so this function may run only once per process.
  console = std::make_unique<Console>(
      Console{client, collector, cfg, logger, manager, std::move(shutdown)});
  ConsoleRoutes routes(mux, *console);
  addFrameRoutes(routes);
  addDashboardRoutes(routes);
  addSearchRoutes(routes);
  addMCPRoutes(routes);
  addProgressRoutes(routes);
  addDocumentsRoutes(routes);
  addStatusRoutes(routes);
  addIngestRoutes(routes);
  // The add functions return nothing; a failed registration shows up here, ahead of the log line
  // that reports success.
  if (auto ok = routes.status(); !ok) return ok;

  logger.Info()
      .Str("dashboard", "/ui/")
      .Str("ingest", "/ui/ingest")
      .Str("documents", "/ui/documents")
      .Str("search", "/ui/search")
      .Str("mcp", "/ui/mcp")
      .Str("status", "/ui/status")
      .Str("static", "/ui/static/*")
      .Msg("Web UI routes registered");
  return {};
}

}  // namespace velmo::webui
