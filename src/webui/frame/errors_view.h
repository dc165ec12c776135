// The error views of the console: a whole page for a page that could not be built, a box that
// htmx swaps in where a fragment was expected, and the notice that the backend is not running
// (with the RPC's own text muted below it). All show their texts as text.
#pragma once

#include <string_view>

#include "webui/frame/html.h"

namespace velmo::webui::views {

void ErrorPage(Html& w, int status, std::string_view message);
void ErrorBox(Html& w, std::string_view message);
void BackendDownNotice(Html& w, std::string_view detail);
// The same notice for a backend that runs but gave no answer within the page's deadline.
void BackendNotRespondingNotice(Html& w, std::string_view detail);

}  // namespace velmo::webui::views
