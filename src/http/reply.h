// Plain-text replies shared by the router and the handlers behind it: the same status, headers
// and body wherever a path is missing or a method is refused.
#pragma once

#include <string_view>

#include "http/handler.h"

namespace velmo::http {

// Status, "text/plain; charset=utf-8", no content sniffing, and the text followed by a line end.
void Error(Response& res, std::string_view text, int status);

// 404 "404 page not found".
void NotFound(Response& res);

// 405 "Method not allowed", with the methods the path takes in Allow ("GET, POST").
void MethodNotAllowed(Response& res, std::string_view allow);

}  // namespace velmo::http
