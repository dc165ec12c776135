#include "webui/routes.h"

#include <filesystem>
#include <memory>

#include "http/reply.h"
#include "http/same_origin.h"
#include "webui/dashboard_handlers.h"
#include "webui/documents_handlers.h"
#include "webui/ingest_handlers.h"
#include "webui/job_hooks.h"
#include "webui/mcp_handlers.h"
#include "webui/progress_handlers.h"
#include "webui/reply.h"
#include "webui/search_handlers.h"
#include "webui/state.h"
#include "webui/static_files.h"
#include "webui/status_handlers.h"
#include "webui/upload_files.h"
#include "webui/views/html.h"

namespace velmo::webui {

void ConsoleRoutes::add(const std::string& pattern, std::vector<std::string> methods,
                        Handler handler) {
  const Console* console = &console_;
  auto bound = [console, handler = std::move(handler)](
                   const http::Request& req, http::Response& res) { handler(req, res, *console); };
  auto added = mux_.Handle(pattern, std::move(methods), http::SameOriginGuard(std::move(bound)));
  if (!added && status_) status_ = added;
}

void ConsoleRoutes::redirectTo(const std::string& pattern, std::string target) {
  add(pattern, {},
      [target = std::move(target)](const http::Request&, http::Response& res, const Console&) {
        redirect(res, target);
      });
}

namespace {

// "?query" of a request target as sent, or nothing. Bytes that have no place in a Location
// header (blanks, controls, non-ASCII) are percent-encoded; everything else stays as it came.
std::string queryOf(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos || mark + 1 == target.size()) return "";
  std::string out = "?";
  for (char ch : target.substr(mark + 1)) {
    const auto c = static_cast<unsigned char>(ch);
    out += c > 0x20 && c < 0x7F ? std::string(1, ch) : views::URLEncode(std::string_view(&ch, 1));
  }
  return out;
}

}  // namespace

void addFrameRoutes(ConsoleRoutes& routes) {
  const std::string staticDir =
      (std::filesystem::path(routes.console().cfg.RootDir) / "web" / "static").string();

  // Only "/ui/" and "/ui" are the dashboard; any other path below /ui/ that no route claims is
  // not found (the router already answers 405 for other methods).
  routes.get("/ui/", [](const http::Request& req, http::Response& res, const Console& c) {
    if (req.path != "/ui/" && req.path != "/ui") return http::NotFound(res);
    dashboardHandler(req, res, c);
  });
  routes.get("/ui/dashboard/status", dashboardStatusPartialHandler);
  routes.get("/ui/dashboard/services", dashboardStatusPartialHandler);

  routes.redirectTo("/ui/metrics", "/ui/status");
  // The old sources page: its filter ("?filter=") is kept for the documents page's sources tab.
  routes.add("/ui/sources", {}, [](const http::Request& req, http::Response& res, const Console&) {
    redirect(res, "/ui/documents" + queryOf(req.target));
  });
  routes.redirectTo("/ui/services", "/ui/status");
  routes.redirectTo("/ui/backup", "/ui/status");

  routes.add("/ui/static/", {},
             [staticDir](const http::Request& req, http::Response& res, const Console&) {
               res.set_header("Cache-Control", "no-cache, must-revalidate");
               constexpr std::string_view kPrefix = "/ui/static/";
               std::string_view rel = req.path;
               rel = rel.starts_with(kPrefix) ? rel.substr(kPrefix.size()) : std::string_view();
               serveStaticFile(staticDir, rel, req, res);
             });
  routes.add("/favicon.ico", {},
             [staticDir](const http::Request& req, http::Response& res, const Console&) {
               res.set_header("Cache-Control", "public, max-age=86400");
               serveStaticFile(staticDir, "favicon.ico", req, res);
             });
}

base::Status RegisterRoutes(http::Router& mux, pythonclient::Client& client,
                            metrics::Collector& collector, const config::Config& cfg,
                            const logging::Logger& logger, services::ServiceManager* manager,
                            std::function<void()> shutdown) {
  SetServiceManager(manager);
  // Upload files that no job holds are left over from an earlier run.
  const std::string uploads = uploadTempDir(cfg.RootDir);
  if (int removed = sweepOrphanUploads(uploads, globalJobTracker()); removed > 0) {
    logger.Info().Int("removed_files", removed).Msg("Removed leftover upload files");
  }
  startJobCleanup(&logger, uploads);

  // Handlers keep a reference to it for the life of the process.
  static std::unique_ptr<Console> console;
  console = std::make_unique<Console>(
      Console{client, collector, cfg, logger, manager, std::move(shutdown)});
  ConsoleRoutes routes(mux, *console);
  addFrameRoutes(routes);
  addSearchRoutes(routes);
  addMCPRoutes(routes);
  addProgressRoutes(routes);
  addDocumentsRoutes(routes);
  addStatusRoutes(routes);
  addIngestRoutes(routes);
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
