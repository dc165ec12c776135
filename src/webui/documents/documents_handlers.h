// The documents page and its actions: the page (or, for htmx, the table alone) from the
// backend's listings, the page's totals alone, the preview of one stored document as JSON, and
// deleting a source, a document or a list of documents. Deletes and the preview run under
// deadlines of their own, so a browser that goes away does not cut a delete short.
#pragma once

#include "http/handler.h"
#include "webui/frame/console.h"
#include "webui/frame/console_routes.h"

namespace velmo::webui {

inline constexpr int64_t kDocumentsPageSize = 50;

void documentsHandler(const http::Request& req, http::Response& res, const Console& c);
// The page's totals alone, for their refresh after a delete; 204 when the backend gives none.
void documentsStatsHandler(const http::Request& req, http::Response& res, const Console& c);
void documentPreviewHandler(const http::Request& req, http::Response& res, const Console& c);
void deleteSourceHandler(const http::Request& req, http::Response& res, const Console& c);
void deleteDocumentHandler(const http::Request& req, http::Response& res, const Console& c);
void bulkDeleteDocumentsHandler(const http::Request& req, http::Response& res, const Console& c);

void addDocumentsRoutes(ConsoleRoutes& routes);

}  // namespace velmo::webui
