#include "http/router.h"

#include <algorithm>
#include <utility>

#include "http/reply.h"

namespace velmo::http {

base::Status Router::Handle(const std::string& pattern, Handler handler) {
  return Handle(pattern, {}, std::move(handler));
}

base::Status Router::Handle(const std::string& pattern, std::vector<std::string> methods,
                            Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    return base::Fail("invalid route pattern " + pattern + ": must begin with /");
  }
  if (!handler) return base::Fail("route " + pattern + " has no handler");
  auto& table = pattern.back() == '/' ? subtrees_ : exact_;
  if (table.contains(pattern)) return base::Fail("route " + pattern + " is already registered");
  table.emplace(pattern, Route{std::move(methods), std::move(handler)});
  return {};
}

const Router::Route* Router::Match(const std::string& path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  // Longest subtree first: the path's own prefixes that end in "/", from the right.
  for (auto slash = path.rfind('/'); slash != std::string::npos;
       slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
    if (auto it = subtrees_.find(path.substr(0, slash + 1)); it != subtrees_.end()) {
      return &it->second;
    }
  }
  if (auto it = subtrees_.find(path + "/"); it != subtrees_.end()) return &it->second;
  return nullptr;
}

void Router::ServeHTTP(const Request& req, Response& res) const {
  const std::string& path = req.path.empty() ? std::string("/") : req.path;
  if (req.method != "CONNECT") {
    if (std::string clean = CleanPath(path); clean != path) {
      auto query = req.target.find('?');
      if (query != std::string::npos) clean += req.target.substr(query);
      res.status = 301;
      res.set_header("Location", clean);
      return;
    }
  }
  const Route* route = Match(path);
  if (route == nullptr) return NotFound(res);
  if (!route->methods.empty() &&
      std::find(route->methods.begin(), route->methods.end(), req.method) == route->methods.end()) {
    std::string allow;
    for (const auto& method : route->methods) allow += (allow.empty() ? "" : ", ") + method;
    return MethodNotAllowed(res, allow);
  }
  route->handler(req, res);
}

Handler Router::AsHandler() const {
  return [this](const Request& req, Response& res) { ServeHTTP(req, res); };
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (auto segment : kept) {
    out += '/';
    out += segment;
  }
  if (out.empty()) return "/";
  // A trailing slash names a subtree, so it survives cleaning.
  if (path.back() == '/') out += '/';
  return out;
}

}  // namespace velmo::http
