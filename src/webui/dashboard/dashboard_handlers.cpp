/*
 * Serves the console's dashboard page and the two fragments that refresh parts of it. The full
 * page first asks the backend for its collection info under a time limit, turns the reply into
 * view data, then runs a health check and adds the service states before rendering. When the
 * collection call fails, the page takes one of two early exits: a normal page that says the
 * backend is down, or an error reply. The fragments skip the collection call and need only the
 * health check and the service states. Handlers keep no state between requests here, apart from
 * the ranking they pass on through rememberRanking.
 */
#include "webui/dashboard/dashboard_handlers.h"

#include <charconv>
#include <chrono>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/text.h"
#include "http/reply.h"
#include "webui/frame/backend_down.h"
#include "webui/frame/backend_ranking.h"
#include "webui/frame/elapsed.h"
#include "webui/frame/layout_view.h"
#include "webui/frame/qdrant_probe.h"
#include "webui/frame/reply.h"
#include "webui/frame/store_health.h"
#include "webui/frame/structured.h"

namespace velmo::webui {

namespace {

using Clock = std::chrono::steady_clock;

// The page's backend calls at most; the health check has its own, shorter one.
constexpr auto kDashboardCallTimeout = std::chrono::seconds(5);

// The last line of the reply's text with a number before a word holding "chunk".
void chunksFromText(const std::string& text, views::DashboardData& d) {
  std::istringstream lines(text);
  std::string line;
  // The outer loop goes on after a hit, so a later matching line overwrites an earlier one, while
  // the break below keeps the first hit within a line. "12 documents, 340 chunks" gives 340.
  while (std::getline(lines, line)) {
    if (base::ToLowerASCII(line).find("chunk") == std::string::npos) continue;
    std::istringstream words(line);
    std::vector<std::string> list;
    for (std::string word; words >> word;) list.push_back(word);
    // Starts at 1 because the number is looked for in the word before, which the first word of a
    // line lacks.
    for (size_t i = 1; i < list.size(); ++i) {
      if (base::ToLowerASCII(list[i]).find("chunk") == std::string::npos) continue;
      std::string before = list[i - 1];
      if (!before.empty() && before.back() == ',') before.pop_back();
      int64_t n = 0;
      const char* first = before.data();
      const char* last = first + before.size();
      if (!before.empty() && *first == '+') ++first;  // a signed decimal may carry "+"
      auto [end, ec] = std::from_chars(first, last, n);
      // The whole word must be a number: "340," passes once its comma is dropped, but "1,200"
      // stops parsing after the 1 and is ignored, leaving the earlier total in place.
      if (ec == std::errc() && end == last && first != last) {
        d.TotalChunks = n;
        break;
      }
    }
  }
}

// The status page's quick check decides as there: a backend that runs but gives no answer to it
// is not "Online".
void fillServiceState(views::DashboardData& d, const Console& c, const BackendHealth& health) {
  if (c.manager != nullptr) d.PythonStatus = c.manager->GetPythonStatus().Status;
  // Only "running" and "failed" are overridden; a backend that is "starting" or "stopped" is
  // expected not to answer, so it keeps its own status.
  if (health.notResponding && (d.PythonStatus == "running" || d.PythonStatus == "failed")) {
    d.PythonStatus = "not-responding";
  }
  d.QdrantRunning = checkQdrantRunning();
}

}  // namespace

views::DashboardData parseDashboardData(const velmo::v1::ToolResponse& reply) {
  views::DashboardData d;
  d.EmbeddingModel = "Unknown";
  d.CollectionSize = "0 B";
  if (reply.has_structured()) {
    const auto& s = reply.structured();
    d.TotalDocuments = intField(s, "total_documents").value_or(0);
    d.TotalChunks = intField(s, "total_chunks").value_or(0);
    d.SourceCount = intField(s, "unique_sources").value_or(0);
    if (auto size = stringField(s, "collection_size")) d.CollectionSize = *size;
    if (const auto* embedding = objectField(s, "embedding")) {
      if (auto model = stringField(*embedding, "model")) d.EmbeddingModel = *model;
      d.EmbeddingDim = intField(*embedding, "dimensions").value_or(0);
    }
  }
  // Falls back to the text only when both totals are zero, whether the fields are absent or truly
  // 0. The document count stays 0 either way.
  if (d.TotalDocuments == 0 && d.TotalChunks == 0 &&
      reply.text().find("chunks") != std::string::npos) {
    chunksFromText(reply.text(), d);
  }
  return d;
}

void dashboardHandler(const http::Request& req, http::Response& res, const Console& c) {
  const auto start = Clock::now();
  c.logger.Info().Str("remote_addr", req.remote_addr).Msg("Dashboard request");

  // Ends with the browser's connection, and within a few seconds: a backend that hangs (stopped
  // or stuck) must not hold the page for the RPCs' general deadline.
  auto infoScope = base::Context::WithTimeout(req.ctx, kDashboardCallTimeout);
  auto info = c.client.GetDocumentCollectionInfo(infoScope);
  infoScope->Cancel();
  // Must come before the general failure branch below, which would answer 500 for a backend that
  // is merely not running.
  if (!info && backendNotRunning(info.error())) {
    // Status 200: the console itself is up (the launcher opens it on 200); the page says the
    // backend is not.
    views::DashboardData d;
    d.BackendDown = true;
    d.BackendDetail = pythonclient::StatusText(info.error());
    c.logger.Error().Err(d.BackendDetail).Msg("Failed to get collection info");
    // Passes an empty health result instead of making another call to a backend already known to
    // be down.
    fillServiceState(d, c, {});
    views::Html w(16 * 1024);
    views::Layout(w, "Dashboard", [&d](views::Html& h) { views::Dashboard(h, d); });
    writeHTML(res, 200, std::move(w).str());
    // Recorded as a failure although the browser gets a 200.
    c.collector.Record("webui_dashboard", Clock::now() - start, false);
    return;
  }
  if (!info) {
    c.logger.Error()
        .Err(pythonclient::StatusText(info.error()))
        .Msg("Failed to get collection info");
    renderError(res, "Failed to load dashboard data", 500);
    c.collector.Record("webui_dashboard", Clock::now() - start, false);
    return;
  }
  views::DashboardData d = parseDashboardData(*info);
  // An error reply still renders, with defaults such as "Unknown", but those must not be
  // remembered as the ranking.
  if (!info->is_error()) rememberRanking(rankingFrom(d.EmbeddingModel, d.EmbeddingDim));
  const BackendHealth health = askBackendHealth(c.client);
  fillServiceState(d, c, health);
  if (health.reply && health.reply->has_structured()) {
    d.GraphRAGReady = boolField(health.reply->structured(), "api_rag").value_or(false);
  }
  d.StoreFailure = health.storeFailure;

  views::Html w(32 * 1024);
  views::Layout(w, "Dashboard", [&d](views::Html& h) { views::Dashboard(h, d); });
  writeHTML(res, 200, std::move(w).str());
  c.collector.Record("webui_dashboard", Clock::now() - start, true);
  c.logger.Info().Int("duration_ms", elapsedMs(start)).Msg("Dashboard request completed");
}

void dashboardStatusPartialHandler(const http::Request& req, http::Response& res,
                                   const Console& c) {
  views::DashboardData d;
  fillServiceState(d, c, askBackendHealth(c.client));
  views::Html w;
  const std::string& path = req.path;
  constexpr std::string_view kServices = "/services";
  // One handler serves both fragment routes and tells them apart by the path's ending.
  if (path.size() > 8 && path.ends_with(kServices)) {
    views::DashboardServicesPartial(w, d);
  } else {
    views::DashboardStatusPartial(w, d);
  }
  writeHTML(res, 200, std::move(w).str());
}

void addDashboardRoutes(ConsoleRoutes& routes) {
  // The router already answers 405 for other methods.
  routes.get("/ui/", [](const http::Request& req, http::Response& res, const Console& c) {
    // Any other path that reaches this route, such as "/ui/other", gets a not-found reply instead
    // of the dashboard.
    if (req.path != "/ui/" && req.path != "/ui") return http::NotFound(res);
    dashboardHandler(req, res, c);
  });
  routes.get("/ui/dashboard/status", dashboardStatusPartialHandler);
  routes.get("/ui/dashboard/services", dashboardStatusPartialHandler);
}

}  // namespace velmo::webui
