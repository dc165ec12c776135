/*
 * Registers console routes on the router, wrapping each handler so that it gets the Console and
 * its answer is marked. redirectTo is built on add, and addFrameRoutes uses both for the old
 * addresses, the static files and the favicon.
 */
#include "webui/frame/console_routes.h"

#include <filesystem>

#include "http/reply.h"
#include "http/same_origin.h"
#include "webui/frame/html.h"
#include "webui/frame/origin_guard.h"
#include "webui/frame/reply.h"
#include "webui/frame/static_files.h"

namespace velmo::webui {

void ConsoleRoutes::add(const std::string& pattern, std::vector<std::string> methods,
                        Handler handler) {
  // The handler captures a pointer to the Console, not this, so the registry itself may go away
  // after registration while the Console may not.
  const Console* console = &console_;
  auto bound = [console, handler = std::move(handler)](const http::Request& req,
                                                       http::Response& res) {
    // Marking comes before the handler, so it is in place whatever way the handler returns.
    markConsoleAnswer(req, res);
    handler(req, res, *console);
  };
  auto added = mux_.Handle(pattern, std::move(methods), http::SameOriginGuard(std::move(bound)));
  // Only the first error is kept; later routes are still registered.
  if (!added && status_) status_ = added;
}

void ConsoleRoutes::redirectTo(const std::string& pattern, std::string target) {
  add(pattern, {},
      [target = std::move(target)](const http::Request&, http::Response& res, const Console&) {
        redirect(res, target);
      });
}

namespace {

// "?query" of a request target as sent, or nothing. Bytes that have no place in a Location
// header (blanks, controls, non-ASCII) are percent-encoded; everything else stays as it came.
std::string queryOf(std::string_view target) {
  const auto mark = target.find('?');
  // A bare "?" at the end counts as no query, so the redirect target gets no dangling mark.
  if (mark == std::string_view::npos || mark + 1 == target.size()) return "";
  std::string out = "?";
  for (char ch : target.substr(mark + 1)) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is printable and passes through, so a query that is already encoded is not encoded
    // twice. A byte such as 0xC3 becomes "%C3".
    out += c > 0x20 && c < 0x7F ? std::string(1, ch) : views::URLEncode(std::string_view(&ch, 1));
  }
  return out;
}

}  // namespace

void addFrameRoutes(ConsoleRoutes& routes) {
  // The handlers below each capture their own copy of this path, since they run long after this
  // function has returned.
  const std::string staticDir =
      (std::filesystem::path(routes.console().cfg.RootDir) / "web" / "static").string();

  routes.redirectTo("/ui/metrics", "/ui/status");
  // The old sources page: its filter ("?filter=") is kept for the documents page's sources tab.
  routes.add("/ui/sources", {}, [](const http::Request& req, http::Response& res, const Console&) {
    redirect(res, "/ui/documents" + queryOf(req.target));
  });
  routes.redirectTo("/ui/services", "/ui/status");
  routes.redirectTo("/ui/backup", "/ui/status");

  routes.add("/ui/static/", {},
             [staticDir](const http::Request& req, http::Response& res, const Console&) {
               // The browser may store the file but has to check back before each reuse, so
               // changed assets show up on the next load.
               res.set_header("Cache-Control", "no-cache, must-revalidate");
               constexpr std::string_view kPrefix = "/ui/static/";
               std::string_view rel = req.path;
               // A path without the prefix gives an empty name instead of being passed on whole.
               rel = rel.starts_with(kPrefix) ? rel.substr(kPrefix.size()) : std::string_view();
               serveStaticFile(staticDir, rel, req, res);
             });
  routes.add("/favicon.ico", {},
             [staticDir](const http::Request& req, http::Response& res, const Console&) {
               // 86400 seconds is one day, during which the browser need not ask for the icon
               // again.
               res.set_header("Cache-Control", "public, max-age=86400");
               serveStaticFile(staticDir, "favicon.ico", req, res);
             });
}

}  // namespace velmo::webui
