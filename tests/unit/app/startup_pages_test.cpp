/*
 * Calls the two stand-by handlers directly, without a socket, and checks status, headers and page
 * text. Both answer 503, but the starting page asks the browser to come back while the failure
 * page stays put and shows a reason with recent log lines. Those lines come from
 * recentPythonLines, which reads them from the ring buffer given to the ServiceManager; the last
 * test checks which lines it picks and in what order.
 */
#include "startup_pages.h"

#include <gtest/gtest.h>

#include <memory>

#include "fatal_exit.h"
#include "services/ring_buffer.h"
#include "services/service_manager.h"

namespace velmo::app {
namespace {

http::Response Serve(const http::Handler& h, const std::string& method, const std::string& path) {
  http::Request req;
  req.method = method;
  req.path = path;
  http::Response res;
  h(req, res);
  return res;
}

TEST(StartingUpPageTest, EveryRequestGets503WithTheRefreshingPage) {
  // Method and path vary, including the MCP endpoint, because the answer must not depend on them.
  for (auto [method, path] : {std::pair{"GET", "/"}, {"POST", "/mcp"}, {"GET", "/ui/"},
                              {"DELETE", "/anything/else"}}) {
    auto res = Serve(startingUpHandler, method, path);
    EXPECT_EQ(res.status, 503);
    // The same 5 seconds as in the page's refresh tag, so clients that read headers and browsers
    // that read the page wait equally long.
    EXPECT_EQ(res.get_header_value("Retry-After"), "5");
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.body, startingUpPage());
  }
  const auto& page = startingUpPage();
  // Counts bytes, so any edit that changes the length of the page needs a new number here.
  EXPECT_EQ(page.size(), 1039u);
  for (const char* part :
       {"<html lang=\"en\">", "<meta charset=\"utf-8\">",
        "<meta http-equiv=\"refresh\" content=\"5\">", "<title>Velmo - Starting Up</title>",
        "background:#0f1115", "color:#e6edf3", "max-width:480px", "width:40px",
        "#00e5cc", "animation:spin .9s linear infinite",
        "Velmo is starting up&hellip;",
        "Loading models and starting services.<br>This may take 30&ndash;60 seconds on first run.",
        "color:#b4beca", "color:#636e7a;font-size:14px", "This page will refresh automatically."}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // The refresh is done by the meta tag alone; the page must work without scripts.
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(StartupFailedPageTest, ShowsTheReasonAndEscapedLines) {
  // Reason and log lines both contain HTML special characters, since both end up in the page and
  // have to be escaped there.
  auto handler = startupErrorHandler("Python service failed to initialize: a < b & c",
                                     {"<b>boom</b> & more", "second"});
  auto res = Serve(handler, "POST", "/mcp");
  EXPECT_EQ(res.status, 503);
  // Unlike the starting page, this one invites no retry: neither the header nor the refresh tag is
  // present.
  EXPECT_FALSE(res.has_header("Retry-After"));
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
  const auto& page = res.body;
  EXPECT_NE(page.find("<title>Velmo - Startup Failed</title>"), std::string::npos);
  EXPECT_EQ(page.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_NE(page.find("Python service failed to initialize: a &lt; b &amp; c"), std::string::npos);
  // Each log line ends with its own line break, the last one included.
  EXPECT_NE(page.find("&lt;b&gt;boom&lt;/b&gt; &amp; more\nsecond\n"), std::string::npos);
  EXPECT_EQ(page.find("<b>boom"), std::string::npos);
  EXPECT_EQ(page.find("(no Python log output captured)"), std::string::npos);
  for (const char* part :
       {"Velmo failed to start", "max-width:700px", "border:1px solid #ff6b6b",
        "border:1px solid #2d333b", "max-height:400px", "Recent Python Logs", "Suggested Fixes",
        "<li>Check <code>logs/velmo-python.log</code> for full error details</li>",
        "<li>Verify <code>.venv/</code> exists and dependencies are installed</li>",
        "<li>Restart Velmo after fixing the issue</li>"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }

  // With no lines the page shows a placeholder in place of an empty log box.
  auto empty = startupFailedPage("reason", {});
  EXPECT_NE(empty.find("(no Python log output captured)"), std::string::npos);
}

TEST(StartupFailedPageTest, TakesTheNewestThirtyBackendLinesOldestFirst) {
  auto go = std::make_shared<services::RingBuffer>(1000);
  auto python = std::make_shared<services::RingBuffer>(1000);
  // The third argument is the buffer whose lines are read back; the second stays empty in this
  // test.
  services::ServiceManager manager(config::Config{}, go, python);
  EXPECT_TRUE(recentPythonLines(manager, 30).empty());

  for (int i = 1; i <= 45; ++i) python->Append("INFO", "line " + std::to_string(i));
  auto lines = recentPythonLines(manager, 30);
  ASSERT_EQ(lines.size(), 30u);
  // The newest 30 of 45 lines start at 45 - 30 + 1 = 16. Asking for the newest must not turn the
  // order round: the oldest of them comes first.
  EXPECT_EQ(lines.front(), "line 16");
  EXPECT_EQ(lines.back(), "line 45");

  auto few = std::make_shared<services::RingBuffer>(1000);
  services::ServiceManager small(config::Config{}, go, few);
  // Appended after the manager was built, so the manager has to share the buffer and not work on a
  // copy.
  few->Append("ERROR", "only one");
  EXPECT_EQ(recentPythonLines(small, 30), std::vector<std::string>{"only one"});
}

}  // namespace
}  // namespace velmo::app
