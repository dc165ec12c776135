/*
 * Builds the plain-text error replies: Error fills in status, headers and body, and the other two
 * call it with fixed texts, MethodNotAllowed then adding Allow.
 */
#include "http/reply.h"

#include <string>

namespace velmo::http {

void Error(Response& res, std::string_view text, int status) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  res.set_content(body, "text/plain; charset=utf-8");
}

void NotFound(Response& res) { Error(res, "404 page not found", 404); }

void MethodNotAllowed(Response& res, std::string_view allow) {
  Error(res, "Method not allowed", 405);
  res.set_header("Allow", allow);
}

}  // namespace velmo::http
