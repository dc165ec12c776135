// The console's route registry: every page folder adds its routes through ConsoleRoutes, which
// puts each behind the request guard and hands it the Console. Also the frame's own routes
// (redirects of old pages, static assets, favicon).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/router.h"
#include "webui/frame/console.h"

namespace velmo::webui {

// Registers console routes on a router, each behind the request guard and marked as a console
// answer (see origin_guard.h), with the Console every handler is given. The Console must
// outlive the router.
class ConsoleRoutes {
 public:
  using Handler = std::function<void(const http::Request&, http::Response&, const Console&)>;

  ConsoleRoutes(http::Router& mux, const Console& console) : mux_(mux), console_(console) {}

  // methods empty: any method. Errors are collected and returned by status().
  void add(const std::string& pattern, std::vector<std::string> methods, Handler handler);
  void get(const std::string& pattern, Handler handler) {
    add(pattern, {"GET"}, std::move(handler));
  }
  void post(const std::string& pattern, Handler handler) {
    add(pattern, {"POST"}, std::move(handler));
  }
  // Any method answers 302 to target.
  void redirectTo(const std::string& pattern, std::string target);

  [[nodiscard]] const Console& console() const { return console_; }
  [[nodiscard]] base::Status status() const { return status_; }

 private:
  http::Router& mux_;
  const Console& console_;
  base::Status status_;
};

// The frame's own routes: redirects of old pages, static files and the favicon.
void addFrameRoutes(ConsoleRoutes& routes);

}  // namespace velmo::webui
