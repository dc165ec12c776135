// The search page ("GET /ui/search", pre-filled from its address, no search of its own) and the
// two searches the form posts: code or documents over RPC, answered with the results fragment
// or an error box for htmx to swap into the results region. Nothing lasts between requests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "velmo.pb.h"
#include "webui/frame/console.h"
#include "webui/frame/console_routes.h"
#include "webui/search/search_view.h"

namespace velmo::webui {

void searchPageHandler(const http::Request& req, http::Response& res, const Console& c);
void codeSearchHandler(const http::Request& req, http::Response& res, const Console& c);
void documentSearchHandler(const http::Request& req, http::Response& res, const Console& c);

// The hits of a search reply, in the backend's order; TotalIndexed is -1 (unknown).
views::SearchResultsData parseSearchResults(const velmo::v1::ToolResponse& reply,
                                            std::string_view query, bool isCode);

// text when it fits in limit bytes; otherwise its head cut at the last blank inside the limit
// (or at the limit, on a character boundary, when there is none) followed by "...".
std::string truncateSnippet(std::string_view text, size_t limit);

// "/ui/search" (GET page, POST by the form's type), "/ui/search/code", "/ui/search/documents".
void addSearchRoutes(ConsoleRoutes& routes);

}  // namespace velmo::webui
