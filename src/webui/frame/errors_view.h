// The two error views of the console: a whole page for a page that could not be built, and a
// box that htmx swaps in where a fragment was expected. Both show the message as text.
#pragma once

#include <string_view>

#include "webui/frame/html.h"

namespace velmo::webui::views {

void ErrorPage(Html& w, int status, std::string_view message);
void ErrorBox(Html& w, std::string_view message);

}  // namespace velmo::webui::views
