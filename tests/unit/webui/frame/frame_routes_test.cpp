// The console's frame routes through the real router: method rules, not-found paths, redirects,
// static files with their headers and the limits of the static folder, and the request guard.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/text.h"
#include "webui/console_fixture.h"
#include "webui/dashboard/dashboard_handlers.h"
#include "webui/frame/origin_guard.h"
#include "webui/frame/static_files.h"
#include "webui/frame/this_start.h"

namespace velmo::webui {
namespace {

namespace fs = std::filesystem;

using velmo::testing::WriteText;

class FrameRoutes : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    WriteText(root / "web" / "static" / "styles.css", "body{}");
    WriteText(root / "web" / "static" / "favicon.ico", "ICO");
    WriteText(root / "web" / "static" / "assets" / "velmo-logo.svg", "<svg/>");
    WriteText(root / "secret.txt", "outside");
    fs::create_symlink(root / "secret.txt", root / "web" / "static" / "link-out.txt");
    fs::create_symlink(root, root / "web" / "static" / "dir-out");
    // The dashboard owns "/ui/" and the paths below it that no other route claims.
    addRoutes([](ConsoleRoutes& r) {
      addFrameRoutes(r);
      addDashboardRoutes(r);
    });
  }
};

TEST_F(FrameRoutes, MethodRulesNotFoundAndRedirects) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;      // expected body start, or "" to skip
    const char* location;  // expected Location, or ""
  } cases[] = {
      {"HEAD", "/ui/", 405, "Method not allowed\n", ""},
      {"POST", "/ui/", 405, "Method not allowed\n", ""},
      {"HEAD", "/ui/dashboard/status", 405, "Method not allowed\n", ""},
      {"DELETE", "/ui/dashboard/services", 405, "Method not allowed\n", ""},
      {"GET", "/ui/no-such-page", 404, "404 page not found\n", ""},
      {"GET", "/ui/ingest/", 404, "404 page not found\n", ""},
      {"POST", "/ui/no-such-page", 405, "Method not allowed\n", ""},
      {"GET", "/ui/metrics", 302, "", "/ui/status"},
      {"POST", "/ui/metrics", 302, "", "/ui/status"},
      {"GET", "/ui/sources", 302, "", "/ui/documents"},
      {"GET", "/ui/services", 302, "", "/ui/status"},
      {"PUT", "/ui/backup", 302, "", "/ui/status"},
      {"GET", "/ui/dashboard/status", 200, "<span class=\"status-indicator\">", ""},
      {"GET", "/ui/dashboard/services", 200, "<span class=\"pulse-dot", ""},
  };
  for (const auto& c : cases) {
    auto res = serve(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_TRUE(res.body.starts_with(c.body)) << c.method << " " << c.target << ": " << res.body;
    EXPECT_EQ(res.get_header_value("Location"), c.location) << c.target;
  }
}

TEST_F(FrameRoutes, StaticFilesAndFaviconWithTheirHeaders) {
  auto css = serve("GET", "/ui/static/styles.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");
  EXPECT_TRUE(css.file_) << "sent from the file, not from a copy in memory";
  EXPECT_EQ(css.get_header_value("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_EQ(css.get_header_value("Content-Type"), "text/css; charset=utf-8");

  auto again = serve("GET", "/ui/static/styles.css",
                     {{"If-Modified-Since", css.get_header_value("Last-Modified")}});
  EXPECT_EQ(again.status, 304);

  auto svg = serve("GET", "/ui/static/assets/velmo-logo.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.get_header_value("Content-Type"), "image/svg+xml");

  auto icon = serve("GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, "ICO");
  EXPECT_EQ(icon.get_header_value("Cache-Control"), "public, max-age=86400");

  fs::remove(root / "web" / "static" / "favicon.ico");
  EXPECT_EQ(serve("GET", "/favicon.ico").status, 404);
}

TEST_F(FrameRoutes, NothingOutsideTheStaticFolderIsServed) {
  // Paths as the HTTP layer hands them over, already percent-decoded.
  for (const char* target :
       {"/ui/static/", "/ui/static/assets", "/ui/static/assets/", "/ui/static/link-out.txt",
        "/ui/static/dir-out/secret.txt", "/ui/static/missing.css"}) {
    auto res = serve("GET", target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body.find("outside"), std::string::npos) << target;
  }
  // Dot segments never reach the handler: the router sends the cleaned path, which is no file.
  auto dots = serve("GET", "/ui/static/../../secret.txt");
  EXPECT_EQ(dots.status, 301);
  EXPECT_EQ(dots.get_header_value("Location"), "/secret.txt");

  // The file server itself refuses them too, and a NUL.
  const std::string folder = (root / "web" / "static").string();
  for (const std::string& rel :
       std::vector<std::string>{"../secret.txt", "assets/../../secret.txt", "./styles.css",
                                std::string("styles.css\0x", 12), "/etc/passwd"}) {
    http::Request req;
    http::Response res;
    serveStaticFile(folder, rel, req, res);
    EXPECT_EQ(res.status, 404) << rel;
  }
}

TEST_F(FrameRoutes, EveryRouteIsGuardedAgainstOtherOrigins) {
  // Refused before the handler runs, with the anti-framing headers.
  auto refused = serve("POST", "/ui/metrics", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.get_header_value("Location"), "");
  auto page = serve("GET", "/ui/dashboard/status");
  EXPECT_EQ(page.get_header_value("X-Frame-Options"), "DENY");
  EXPECT_NE(page.get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
}

TEST_F(FrameRoutes, AnswersCarryThisStartAndThePagesOwnScriptsOnly) {
  const std::string cookie = std::string(kStartCookie) + "=" + ThisStart();
  // Pages, fragments, static files and redirects alike carry the start value and the policy;
  // a browser without this start's cookie is told to drop its cache of the address, once.
  struct Case {
    const char* target;
    std::string cookieHeader;
    bool firstVisit;
  } cases[] = {
      {"/ui/", "", true},
      {"/ui/dashboard/status", "theme=dark; " + std::string(kStartCookie) + "=0123", true},
      {"/ui/static/styles.css", std::string(kStartCookie) + "=" + ThisStart() + "x", true},
      {"/ui/metrics", "a=1; " + cookie + "; b=2", false},
      {"/ui/dashboard/services", cookie, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    if (!c.cookieHeader.empty()) headers.emplace("Cookie", c.cookieHeader);
    auto res = serve("GET", c.target, headers);
    EXPECT_EQ(res.get_header_value(kStartHeader), ThisStart()) << c.target;
    EXPECT_EQ(res.get_header_value("Content-Security-Policy"), kConsolePolicy) << c.target;
    if (c.firstVisit) {
      EXPECT_EQ(res.get_header_value("Clear-Site-Data"), "\"cache\"") << c.target;
      EXPECT_EQ(res.get_header_value("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict")
          << c.target;
    } else {
      EXPECT_FALSE(res.has_header("Clear-Site-Data")) << c.target;
      EXPECT_FALSE(res.has_header("Set-Cookie")) << c.target;
    }
  }
  EXPECT_EQ(ThisStart().size(), 32u);
  // The page holds the same value, for its scripts to compare answers against.
  EXPECT_NE(
      serve("GET", "/ui/").body.find("<meta name=\"velmo-start\" content=\"" + ThisStart() + "\">"),
      std::string::npos);
}

TEST_F(FrameRoutes, AWorkerScriptFetchOnAnyPathGetsTheSelfRemovingWorker) {
  http::Handler root = RemoveForeignWorkers(
      [](const http::Request&, http::Response& res) { res.set_content("next", "text/plain"); });
  for (const char* path : {"/sw.js", "/ui/static/toast.js", "/mcp", "/"}) {
    http::Request req;
    req.method = "GET";
    req.path = req.target = path;
    req.headers.emplace("Service-Worker", "script");
    http::Response res;
    root(req, res);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/javascript; charset=utf-8") << path;
    EXPECT_EQ(res.get_header_value("Service-Worker-Allowed"), "/") << path;
    EXPECT_NE(res.body.find("self.registration.unregister()"), std::string::npos) << path;
    EXPECT_EQ(res.body.find("'fetch'"), std::string::npos) << "it answers no request itself";
  }
  // Anything else, a page's own script included, goes on as before.
  http::Request plain;
  plain.method = "GET";
  plain.path = plain.target = "/sw.js";
  plain.headers.emplace("Service-Worker", "other");
  http::Response res;
  root(plain, res);
  EXPECT_EQ(res.body, "next");
}

}  // namespace
}  // namespace velmo::webui
