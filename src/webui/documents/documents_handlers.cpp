#include "webui/documents/documents_handlers.h"

#include <chrono>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/utf8.h"
#include "config/env.h"
#include "webui/documents/documents_data.h"
#include "webui/documents/documents_view.h"
#include "webui/documents/json_reply.h"
#include "webui/frame/backend_down.h"
#include "webui/frame/backend_ranking.h"
#include "webui/frame/elapsed.h"
#include "webui/frame/layout_view.h"
#include "webui/frame/reply.h"
#include "webui/frame/structured.h"

namespace velmo::webui {

namespace {

using Clock = std::chrono::steady_clock;

// The offset travels in a 32-bit field: no page beyond the last one whose offset fits.
constexpr int64_t kMaxPage = std::numeric_limits<int32_t>::max() / kDocumentsPageSize + 1;
constexpr auto kPreviewTimeout = std::chrono::seconds(15);
// The page's backend calls together at most: a backend that hangs (stopped, stuck) must not
// hold the page for the RPCs' general deadline.
constexpr auto kPageCallTimeout = std::chrono::seconds(5);

// The value when the page offers it, else the default: nothing else reaches the backend.
std::string offered(const std::string& value, std::initializer_list<std::string_view> allowed,
                    std::string_view fallback) {
  for (auto v : allowed) {
    if (value == v) return value;
  }
  return std::string(fallback);
}

int64_t pageNumber(std::string_view text) {
  const auto n = config::ParseWholeNumber(text);
  if (!n || *n < 1) return 1;
  return std::min(*n, kMaxPage);
}

DocumentsQuery readQuery(const http::Request& req) {
  DocumentsQuery q;
  q.pageSize = kDocumentsPageSize;
  q.page = pageNumber(req.get_param_value("page"));
  q.query = req.get_param_value("q");
  q.source = req.get_param_value("source");
  q.fileType = offered(req.get_param_value("type"), {"document", "code"}, "");
  q.sortBy = offered(req.get_param_value("sort"), {"name", "source", "chunks", "type"}, "name");
  q.sortDesc = req.get_param_value("dir") == "desc";
  return q;
}

pythonclient::Client::Reply listDocuments(const Console& c, const base::Context::Ptr& ctx,
                                          const DocumentsQuery& q) {
  velmo::v1::ListDocumentsRequest r;
  r.set_limit(static_cast<int32_t>(q.pageSize));
  r.set_offset(static_cast<int32_t>((q.page - 1) * q.pageSize));
  r.set_name_query(q.query);
  r.set_source(q.source);
  r.set_file_type(q.fileType);
  r.set_sort_by(q.sortBy);
  r.set_sort_desc(q.sortDesc);
  return c.client.ListDocuments(ctx, r);
}

void writeTable(http::Response& res, const views::DocumentsPageData& d) {
  views::Html w(16 * 1024);
  views::DocumentsTable(w, d);
  writeHTML(res, 200, std::move(w).str());
}

// A listing that failed shows its error: a whole page as the error page, the htmx table as an
// error box (htmx swaps only answers with status 200).
void listingFailed(http::Response& res, const DocumentsQuery& q, bool fragment,
                   const std::string& message) {
  if (!fragment) return renderError(res, message, 500);
  auto d = parseDocumentsData(nullptr, q);
  d.Error = message;
  writeTable(res, d);
}

// The backend does not answer, or not in time: the page (status 200, so the console still
// opens from the launcher and htmx swaps the table) says so, with the RPC's own text below.
void backendDown(http::Response& res, const DocumentsQuery& q, bool fragment,
                 const std::string& detail, bool running) {
  views::Html w(16 * 1024);
  if (fragment) {
    auto d = parseDocumentsData(nullptr, q);
    d.BackendDown = !running;
    d.BackendNotResponding = running;
    d.Error = detail;
    views::DocumentsTable(w, d);
  } else {
    views::Layout(w, "Documents", [&detail, running](views::Html& h) {
      views::DocumentsBackendDown(h, detail, running);
    });
  }
  writeHTML(res, 200, std::move(w).str());
}

// The tab the address asks for (the Files tab's own links carry a filter, older ones
// "tab=files"); else the Files tab for a filtered listing and the Sources tab otherwise.
std::string activeTab(const http::Request& req, const DocumentsQuery& q) {
  const std::string asked = req.get_param_value("tab");
  if (asked == "files" || asked == "sources") return asked;
  return (!q.query.empty() || !q.source.empty() || !q.fileType.empty()) ? "files" : "sources";
}

std::optional<views::SourcesPageData> fetchSources(const Console& c,
                                                   const base::Context::Ptr& ctx) {
  auto reply = c.client.ListDocumentSources(ctx, velmo::v1::ListDocumentSourcesRequest{});
  // An error reply's text is no list of sources.
  if (!reply || reply->is_error()) {
    c.logger.Warn()
        .Err(reply ? replyError(*reply) : pythonclient::StatusText(reply.error()))
        .Msg("Failed to fetch sources for documents page");
    return std::nullopt;
  }
  return parseSourcesData(*reply);
}

// The page goes on without sources when they cannot be had.
views::SourcesPageData loadSources(const Console& c, const base::Context::Ptr& ctx) {
  return fetchSources(c, ctx).value_or(views::SourcesPageData{});
}

}  // namespace

void documentsHandler(const http::Request& req, http::Response& res, const Console& c) {
  const auto start = Clock::now();
  c.logger.Info().Str("remote_addr", req.remote_addr).Msg("Documents page request");
  const DocumentsQuery q = readQuery(req);
  const bool fragment = req.get_header_value("HX-Request") == "true";
  // The same address answers a whole page or the table alone.
  res.set_header("Vary", "HX-Request");

  auto scope = base::Context::WithTimeout(req.ctx, kPageCallTimeout);
  auto reply = listDocuments(c, scope, q);
  if (!reply && (backendNotRunning(reply.error()) || backendNotResponding(reply.error()))) {
    const std::string error = pythonclient::StatusText(reply.error());
    c.logger.Error().Err(error).Msg("Failed to list documents");
    backendDown(res, q, fragment, error, backendNotResponding(reply.error()));
    scope->Cancel();
    c.collector.Record("webui_documents", Clock::now() - start, false);
    return;
  }
  if (!reply || reply->is_error()) {
    std::string message = "Failed to load documents";
    if (!reply) {
      c.logger.Error().Err(pythonclient::StatusText(reply.error())).Msg("Failed to list documents");
    } else {
      const std::string error = replyError(*reply);
      c.logger.Error().Err(error).Msg("Failed to list documents");
      if (!error.empty()) message += ": " + error;
    }
    listingFailed(res, q, fragment, message);
    scope->Cancel();
    c.collector.Record("webui_documents", Clock::now() - start, false);
    return;
  }

  auto d = parseDocumentsData(&*reply, q);
  if (q.page > d.TotalPages && d.FilteredCount > 0) {
    // Past the end: ask for the last page, so the rows match the summary and the pager.
    DocumentsQuery last = q;
    last.page = d.TotalPages;
    if (auto again = listDocuments(c, scope, last); again && !again->is_error()) {
      d = parseDocumentsData(&*again, last);
    }
  }

  if (fragment) {
    scope->Cancel();
    views::Html w(16 * 1024);
    views::DocumentsTable(w, d);
    // A delete may have taken a source's last document: its filter offers what is left.
    views::SourceFilterRefresh(w, d);
    writeHTML(res, 200, std::move(w).str());
  } else {
    d.SourcesInfo = loadSources(c, scope);
    scope->Cancel();
    d.Ranking = backendRanking(c.client);
    d.ActiveTab = activeTab(req, q);
    views::Html w(64 * 1024);
    views::Layout(w, "Documents", [&d](views::Html& h) { views::Documents(h, d); });
    writeHTML(res, 200, std::move(w).str());
  }
  c.collector.Record("webui_documents", Clock::now() - start, true);
  c.logger.Info()
      .Int("document_count", static_cast<int64_t>(d.Documents.size()))
      .Int("duration_ms", elapsedMs(start))
      .Msg("Documents page request completed");
}

void documentsStatsHandler(const http::Request& req, http::Response& res, const Console& c) {
  res.set_header("Cache-Control", "no-store");
  auto scope = base::Context::WithTimeout(req.ctx, kPageCallTimeout);
  auto sources = fetchSources(c, scope);
  scope->Cancel();
  // No answer: the figures shown stay (htmx swaps nothing for 204) rather than turn to zeros.
  if (!sources) {
    res.status = 204;
    return;
  }
  views::Html w(2 * 1024);
  views::DocumentsStats(w, *sources);
  writeHTML(res, 200, std::move(w).str());
}

void documentPreviewHandler(const http::Request& req, http::Response& res, const Console& c) {
  const std::string path = req.get_param_value("file_path");
  if (path.empty()) {
    return writeJSON(res, 400, {{"error", "file_path parameter required"}});
  }
  velmo::v1::SearchDocumentsRequest search;
  search.set_query(path);
  search.set_top_k(1);
  search.set_score_threshold(0);
  auto scope = base::Context::WithTimeout(base::Context::Background(), kPreviewTimeout);
  auto reply = c.client.SearchDocuments(scope, search);
  scope->Cancel();

  nlohmann::json out = {{"content", "No preview available"},
                        {"chunks", 0},
                        {"source", ""},
                        {"file_type", ""},
                        {"language", ""},
                        {"file_path", path}};
  // Only the named document answers: a search hit from any other file is no preview of it.
  const auto* results = reply && !reply->is_error() && reply->has_structured()
                            ? listField(reply->structured(), "results")
                            : nullptr;
  if (results != nullptr) {
    int64_t chunks = 0;
    const google::protobuf::Struct* first = nullptr;
    for (const auto& v : results->values()) {
      if (!v.has_struct_value() || stringField(v.struct_value(), "file_path") != path) continue;
      if (first == nullptr) first = &v.struct_value();
      ++chunks;
    }
    if (first != nullptr) {
      out["chunks"] = chunks;
      if (auto text = stringField(*first, "text")) {
        out["content"] = base::Utf8Cut(*text, 2000, "...");
      }
      out["source"] = stringField(*first, "source").value_or("");
      out["file_type"] = stringField(*first, "file_type").value_or("");
      out["language"] = stringField(*first, "language").value_or("");
    }
  }
  writeJSON(res, 200, out, true);
}

void addDocumentsRoutes(ConsoleRoutes& routes) {
  routes.get("/ui/documents", documentsHandler);
  routes.get("/ui/documents/stats", documentsStatsHandler);
  routes.get("/ui/documents/preview", documentPreviewHandler);
  routes.post("/ui/documents/delete", deleteDocumentHandler);
  routes.post("/ui/documents/bulk-delete", bulkDeleteDocumentsHandler);
  routes.post("/ui/sources/delete", deleteSourceHandler);
}

}  // namespace velmo::webui
