// The console's replies: an HTML page or fragment, the two error replies every handler uses
// (a whole error page, or an error box that htmx swaps in with status 200), and redirects.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace velmo::webui {

inline constexpr const char* kHTMLType = "text/html; charset=utf-8";

void writeHTML(http::Response& res, int status, std::string body);
void renderError(http::Response& res, std::string_view message, int status);
void renderHTMLError(http::Response& res, std::string_view message);
void redirect(http::Response& res, std::string_view location, int status = 302);

}  // namespace velmo::webui
