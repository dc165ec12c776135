// Puts the whole web console onto the server's router: pages, fragments and actions under
// /ui, the static assets and the favicon. Every console route passes the request guard.
// Called once, during start-up, before the router answers its first request.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "http/router.h"
#include "logging/logger.h"
#include "metrics/collector.h"
#include "pythonclient/client.h"
#include "services/service_manager.h"
#include "webui/console.h"

namespace velmo::webui {

// Registers console routes on a router, each behind the request guard, with the Console every
// handler is given. The Console must outlive the router.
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

// The shell's own routes (dashboard, redirects, static files, favicon, the /ui/ subtree).
void addFrameRoutes(ConsoleRoutes& routes);

// Keeps the manager and the shutdown function for the console, starts the job clean-up and
// registers every route. The objects passed must live until the process ends.
base::Status RegisterRoutes(http::Router& mux, pythonclient::Client& client,
                            metrics::Collector& collector, const config::Config& cfg,
                            const logging::Logger& logger, services::ServiceManager* manager,
                            std::function<void()> shutdown);

}  // namespace velmo::webui
