// The page shell every full console page is rendered in: head, navigation, the page's own
// content, footer and the browser scripts the pages' htmx and Alpine.js markup relies on.
// Fragments answering htmx requests are never wrapped in it.
#pragma once

#include <string_view>

#include "webui/frame/html.h"

namespace velmo::webui::views {

// The footer's year: fixed, not read from the clock.
std::string_view getCurrentYear();

// Writes the whole document: the escaped title followed by " - Velmo", then content inside the
// main container.
void Layout(Html& w, std::string_view title, const Fragment& content);

}  // namespace velmo::webui::views
