// The HTTP server's one handler for the whole run: the start-up page first, the router once
// start-up is complete, or the failure page after a fatal start-up error. `mu` guards `h`;
// a request takes the current handler under the read lock and is served outside it, so a swap
// never waits for requests in progress and each request finishes with the handler it started
// with.
#pragma once

#include <shared_mutex>

#include "http/handler.h"

namespace velmo::http {

class swappableHandler {
 public:
  explicit swappableHandler(Handler initial) : h(std::move(initial)) {}

  void ServeHTTP(const Request& req, Response& res) const;
  void Set(Handler next);

  // A handler that serves through this one; it must outlive the returned handler.
  [[nodiscard]] Handler AsHandler() const;

 private:
  mutable std::shared_mutex mu;
  Handler h;  // guarded by mu
};

}  // namespace velmo::http
