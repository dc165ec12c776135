// The server's one request router. A pattern ending in "/" is a subtree: it matches every path
// below it that no longer pattern claims, and the bare path without the slash as well ("/ui"
// reaches "/ui/") unless that path has its own route. Any other pattern matches exactly, without
// the query. A route accepts any method or only the listed ones (GET means GET alone, not HEAD);
// a refused method gets 405 "Method not allowed" with the route's methods in Allow, a path no
// route claims gets 404 "404 page not found". Paths with ".", ".." or empty segments are redirected
// (301) to their cleaned form first, so no handler sees them. Routes are registered before the
// router serves its first request; serving is then read-only and safe from any number of request
// tasks.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/handler.h"

namespace velmo::http {

class Router {
 public:
  // Any method. Error when the pattern is empty, lacks the leading "/" or is already taken.
  base::Status Handle(const std::string& pattern, Handler handler);
  // Only the listed methods (upper case, e.g. {"GET", "POST"}).
  base::Status Handle(const std::string& pattern, std::vector<std::string> methods,
                      Handler handler);

  void ServeHTTP(const Request& req, Response& res) const;

  // A handler that serves through this router; the router must outlive it.
  [[nodiscard]] Handler AsHandler() const;

 private:
  struct Route {
    std::vector<std::string> methods;  // empty: any method
    Handler handler;
  };

  [[nodiscard]] const Route* Match(const std::string& path) const;

  std::map<std::string, Route> exact_;
  std::map<std::string, Route> subtrees_;  // keyed by the pattern with its trailing "/"
};

// The path with "." and ".." resolved and repeated "/" folded, keeping a trailing "/".
std::string CleanPath(const std::string& path);

}  // namespace velmo::http
