// Deleting a source, one document or a list of documents. Each backend call gets a fresh 30 s
// deadline of its own, so a browser that goes away does not cut a started delete short.
#include <chrono>
#include <string>

#include "base/bounded_json.h"
#include "base/context.h"
#include "webui/documents/documents_handlers.h"
#include "webui/documents/json_reply.h"
#include "webui/frame/apply_result_view.h"
#include "webui/frame/form.h"
#include "webui/frame/reply.h"

namespace velmo::webui {

namespace {

constexpr auto kDeleteTimeout = std::chrono::seconds(30);

// The refresh of the documents list and a success toast, for htmx callers.
constexpr const char* kDocumentDeletedTrigger =
    R"({"documents-refresh":"","showToast":{"type":"success","message":"Document deleted"}})";

void writeResult(http::Response& res, int status, bool ok, std::string_view message) {
  views::Html w;
  views::ApplyResult(w, ok, message);
  writeHTML(res, status, std::move(w).str());
}

std::string replyText(const velmo::v1::ToolResponse& reply) {
  return reply.text().empty() ? reply.error() : reply.text();
}

template <class Call>
pythonclient::Client::Reply withDeadline(Call call) {
  auto scope = base::Context::WithTimeout(base::Context::Background(), kDeleteTimeout);
  auto reply = call(scope);
  scope->Cancel();
  return reply;
}

pythonclient::Client::Reply deleteDocument(const Console& c, const std::string& path) {
  velmo::v1::DeleteDocumentRequest r;
  r.set_file_path(path);
  return withDeadline(
      [&](const base::Context::Ptr& ctx) { return c.client.DeleteDocument(ctx, r); });
}

}  // namespace

void deleteSourceHandler(const http::Request& req, http::Response& res, const Console& c) {
  const Form form = parseForm(req);
  const std::string source = form.value("source");
  if (source.empty()) return writeResult(res, 400, false, "Source name is required");
  velmo::v1::DeleteSourceRequest r;
  r.set_source(source);
  r.set_delete_files(form.value("delete_files") == "true");
  auto reply =
      withDeadline([&](const base::Context::Ptr& ctx) { return c.client.DeleteSource(ctx, r); });
  if (!reply) {
    const std::string error = pythonclient::StatusText(reply.error());
    c.logger.Error().Err(error).Str("source", source).Msg("Failed to delete source");
    return writeResult(res, 500, false, "Error: " + error);
  }
  if (reply->is_error()) return writeResult(res, 500, false, replyText(*reply));
  res.set_header("HX-Refresh", "true");
  // A source deleted while it was being ingested: the backend's words say which ingestion was
  // stopped and what remains.
  const auto& fields = reply->structured().fields();
  const auto stopped = fields.find("stopped_jobs");
  const bool stoppedIngestion = stopped != fields.end() && stopped->second.has_list_value() &&
                                stopped->second.list_value().values_size() > 0;
  writeResult(
      res, 200, true,
      stoppedIngestion && !reply->text().empty() ? reply->text() : "Source deleted successfully");
}

void deleteDocumentHandler(const http::Request& req, http::Response& res, const Console& c) {
  const std::string path = parseForm(req).value("file_path");
  if (path.empty()) return writeResult(res, 400, false, "File path is required");
  auto reply = deleteDocument(c, path);
  if (!reply) {
    const std::string error = pythonclient::StatusText(reply.error());
    c.logger.Error().Err(error).Str("file_path", path).Msg("Failed to delete document");
    return writeResult(res, 500, false, "Error: " + error);
  }
  if (reply->is_error()) return writeResult(res, 500, false, replyText(*reply));
  res.set_header("HX-Trigger", kDocumentDeletedTrigger);
  writeResult(res, 200, true, "Document deleted successfully");
}

void bulkDeleteDocumentsHandler(const http::Request& req, http::Response& res, const Console& c) {
  // Only JSON bodies: a form or text/plain post could come from another site without a
  // preflight, and the page itself always sends JSON.
  if (mediaType(req) != "application/json") {
    return writeJSON(res, 415, {{"error", "content type must be application/json"}});
  }
  // Read through the nesting bound: a deeply nested body is refused before its tree grows.
  const auto parsed = base::ParseBoundedJson(req.body);
  std::vector<std::string> paths;
  bool valid = parsed && (parsed->is_object() || parsed->is_null());
  if (valid && parsed->is_object()) {
    const auto it = parsed->find("file_paths");
    if (it != parsed->end() && !it->is_null()) {
      valid = it->is_array();
      for (size_t i = 0; valid && i < it->size(); ++i) {
        valid = (*it)[i].is_string();
        if (valid) paths.push_back((*it)[i].get<std::string>());
      }
    }
  }
  if (!valid) return writeJSON(res, 400, {{"error", "invalid request body"}});

  int64_t deleted = 0;
  for (const auto& path : paths) {
    auto reply = deleteDocument(c, path);
    if (!reply) {
      c.logger.Error()
          .Err(pythonclient::StatusText(reply.error()))
          .Str("file_path", path)
          .Msg("Bulk delete: failed to delete document");
    } else if (reply->is_error()) {
      c.logger.Warn()
          .Str("file_path", path)
          .Str("error", replyText(*reply))
          .Msg("Bulk delete: server error");
    } else {
      ++deleted;
    }
  }
  writeJSON(res, 200, {{"deleted", deleted}, {"total", static_cast<int64_t>(paths.size())}});
}

}  // namespace velmo::webui
