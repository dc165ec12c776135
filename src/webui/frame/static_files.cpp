/*
 * Serves one file from a folder, answering 404 for a path that may not or cannot be served.
 * serveStaticFile first refuses bad paths by their text, then compares resolved paths, and only
 * then opens the file. The opened file's modification time decides between a 304 and a body sent
 * with the type for its extension.
 */
#include "webui/frame/static_files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "http/reply.h"

namespace velmo::webui {

namespace {

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Looks at whole segments, so "a/../b" is caught while "a..b" passes.
bool hasDotSegment(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view seg = rel.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string httpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string_view contentTypeFor(std::string_view path) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kKinds[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".html", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
  };
  for (const auto& kind : kKinds) {
    // The comparison is case-sensitive: "logo.PNG" falls through to the generic type.
    if (path.size() >= kind.ext.size() && path.substr(path.size() - kind.ext.size()) == kind.ext) {
      return kind.type;
    }
  }
  return "application/octet-stream";
}

void serveStaticFile(const std::string& folder, std::string_view relPath, const http::Request& req,
                     http::Response& res) {
  if (relPath.empty() || relPath.find('\0') != std::string_view::npos || hasDotSegment(relPath) ||
      relPath.front() == '/') {
    return http::NotFound(res);
  }
  const std::string root = realPath(folder);
  const std::string target = realPath(folder + "/" + std::string(relPath));
  // The added slash keeps sibling folders apart: with root "/srv/ui", the target "/srv/ui2/x"
  // fails. Both sides have their symbolic links resolved, so a link that leads out of the folder
  // fails too. A missing file has an empty target.
  if (root.empty() || target.empty() || target.compare(0, root.size() + 1, root + "/") != 0) {
    return http::NotFound(res);
  }
  // Sent from the file as the client reads it, not read into memory first.
  auto file = http::FileBody::Open(target);
  if (!file) return http::NotFound(res);

  const std::string modified = httpDate((*file)->modified());
  res.set_header("Last-Modified", modified);
  // Only the exact text sent as Last-Modified matches; any other date, even a later one, gets the
  // whole file.
  if (req.get_header_value("If-Modified-Since") == modified) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.set_file_content(std::move(*file), contentTypeFor(target));
}

}  // namespace velmo::webui
