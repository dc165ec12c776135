/*
 * Serves each request through its own copy of the current handler, so Set may replace the member
 * mid-request; an empty handler leaves the response untouched.
 */
#include "http/swappable_handler.h"

#include <mutex>
#include <utility>

namespace velmo::http {

void swappableHandler::ServeHTTP(const Request& req, Response& res) const {
  Handler current;
  {
    std::shared_lock lock(mu);
    current = h;
  }
  if (current) current(req, res);
}

void swappableHandler::Set(Handler next) {
  std::unique_lock lock(mu);
  h = std::move(next);
}

Handler swappableHandler::AsHandler() const {
  return [this](const Request& req, Response& res) { ServeHTTP(req, res); };
}

}  // namespace velmo::http
