// The console's static assets: files below <root>/web/static, served under /ui/static/ and as
// /favicon.ico. Only regular files whose real path lies inside the folder are served (dot
// segments, a NUL, symlinks leading out and folders all give 404), with a content type from the
// extension and a Last-Modified date the browser can revalidate against.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace velmo::webui {

// "text/css; charset=utf-8" and the like; "application/octet-stream" when unknown.
std::string_view contentTypeFor(std::string_view path);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") for Last-Modified and its revalidation.
std::string httpDate(time_t t);

// Serves relPath (below the folder, "/"-separated, as the request named it) or answers 404.
void serveStaticFile(const std::string& folder, std::string_view relPath, const http::Request& req,
                     http::Response& res);

}  // namespace velmo::webui
