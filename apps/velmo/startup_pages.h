// What every HTTP request gets while the server starts ("Starting Up", 503, come back in 5 s)
// and after a fatal start-up error ("Startup Failed", 503, the reason and the backend's last
// lines). Both answer every method and path the same way; the failure page's texts are fixed
// when its handler is made and are HTML-escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace velmo::app {

// The self-refreshing "Starting Up" page; it holds no value of the run.
const std::string& startingUpPage();

void startingUpHandler(const http::Request& req, http::Response& res);

// The "Startup Failed" page over a failure text and the captured backend lines, oldest first.
std::string startupFailedPage(std::string_view failure, const std::vector<std::string>& lines);

http::Handler startupErrorHandler(std::string failure, std::vector<std::string> lines);

// & and < (and the other markup characters) as entities.
std::string escapeHTML(std::string_view text);

}  // namespace velmo::app
