// The launcher page's routes through a real listener: the status object, the log by offsets,
// the stop route, the icons, the page itself, and what the guards refuse.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "http/server.h"
#include "launcher_test_util.h"
#include "page_server.h"
#include "support/net.h"
#include "support/other_user.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"

namespace velmo::launcher {
namespace {

using namespace std::chrono_literals;
using testing::WriteText;

// Serves the launcher page through a real listener, with the site's callbacks backed by members
// that a test can set or read. A test blocks in its client call while the handler runs on another
// thread, so progress_ is behind mu_ and stops_ is atomic. Members are destroyed in reverse order:
// the client goes first, then the server, and the state the callbacks use outlives both.
class PageRoutes : public ::testing::Test {
 protected:
  PageRoutes() {
    // The console address carries a quote, angle brackets and a script tag, so that the page test
    // can see whether it is escaped inside an attribute.
    PageSite site{
        folder_.path().string(),
        [] { return std::string("http://127.0.0.1:3235/ui/?x=\"><script>"); },
        [this] {
          std::lock_guard lock(mu_);
          return progress_;
        },
        [this] {
          ++stops_;
          return true;
        },
    };
    // Port 0 lets the system pick a free port, so the client and Origin() have to ask the server
    // for the number once it has started.
    server_ = std::make_unique<http::Server>("127.0.0.1", 0, launcherPageHandler(site));
    server_->Start(nullptr);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }

  void SetProgress(LauncherProgress progress) {
    std::lock_guard lock(mu_);
    progress_ = std::move(progress);
  }
  httplib::Result Get(const std::string& target, const httplib::Headers& headers = {}) {
    return client_->Get(target, headers);
  }
  httplib::Result Post(const std::string& target, const httplib::Headers& headers = {}) {
    return client_->Post(target, headers, "", "text/plain");
  }
  // The origin a browser would send for a page loaded from this server. It must name the port
  // actually in use to count as the page's own.
  [[nodiscard]] std::string Origin() const {
    return "http://127.0.0.1:" + std::to_string(server_->Port());
  }

  // Declared first, so the working folder is in place before the server starts and is removed
  // after the server is gone. Files the tests write by relative path land in the folder the site
  // is given.
  testing::WorkingFolder folder_;
  std::mutex mu_;  // guards progress_
  LauncherProgress progress_;
  std::atomic<int> stops_{0};
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(PageRoutes, StatusIsOneUncachedObjectInItsOrder) {
  SetProgress({71, "Waiting for services...", "starting"});
  auto res = Get("/launcher/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // Compared as text, because a parsed object would hide the order of the keys.
  EXPECT_EQ(res->body, R"({"phase":"Waiting for services...","progress":71,"state":"starting"})");

  // A phase made from a failure message may hold anything; the answer stays valid JSON.
  SetProgress({40, "Velmo executable not found at /opt/v\"\xff/bin/velmo", "error"});
  res = Get("/launcher/status");
  ASSERT_TRUE(res);
  // Parsing throws on invalid JSON, so this line is a check in itself. The lone byte FF is not
  // valid UTF-8 and comes back as the replacement character, bytes EF BF BD, while the quote
  // survives its escaping unchanged.
  auto status = nlohmann::json::parse(res->body);
  EXPECT_EQ(status["phase"], "Velmo executable not found at /opt/v\"\xEF\xBF\xBD/bin/velmo");
  EXPECT_EQ(status["state"], "error");
}

TEST_F(PageRoutes, LogFromAnOffset) {
  auto missing = Get("/launcher/logs");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "log file not available\n");

  const std::string log = "first line\nsecond line\n";  // 23 bytes
  WriteText("logs/velmo-launcher.log", log);
  // The first line is 11 bytes with its break, so offset 11 starts exactly at the second. A
  // negative, malformed or too large number falls back to the whole log. An offset at or past the
  // end gives an empty body and comes back as it was sent, so 500 stays 500.
  struct Case {
    std::string query;
    std::string body;
    std::string next;
  } cases[] = {
      {"", log, "23"},
      {"?offset=0", log, "23"},
      {"?offset=11", "second line\n", "23"},
      {"?offset=-4", log, "23"},
      {"?offset=abc", log, "23"},
      {"?offset=7x", log, "23"},
      {"?offset=99999999999999999999", log, "23"},  // beyond 64 bits
      {"?offset=23", "", "23"},
      {"?offset=500", "", "500"},
  };
  for (const auto& c : cases) {
    auto res = Get("/launcher/logs" + c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, 200) << c.query;
    EXPECT_EQ(res->body, c.body) << c.query;
    EXPECT_EQ(res->get_header_value("X-Next-Offset"), c.next) << c.query;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(PageRoutes, LogAnswersAreBoundedAndFollowable) {
  // A three-byte character across the 1 MiB mark: the first answer stops before it.
  const size_t mark = 1 << 20;
  // The character starts at the last byte below 1 MiB and its other two bytes lie beyond, so a
  // plain cut at the limit would split it.
  std::string log(mark - 1, 'a');
  log += "\xE2\x82\xAC";  // bytes mark-1 .. mark+1
  log += std::string(100, 'b');
  WriteText("logs/velmo-launcher.log", log);

  std::string followed;
  int64_t offset = 0;
  std::vector<size_t> sizes;
  // The bound of 5 rounds keeps the test from looping forever if an answer makes no progress.
  for (int i = 0; i < 5 && offset < static_cast<int64_t>(log.size()); ++i) {
    auto res = Get("/launcher/logs?offset=" + std::to_string(offset));
    ASSERT_TRUE(res);
    sizes.push_back(res->body.size());
    followed += res->body;
    offset = std::stoll(res->get_header_value("X-Next-Offset"));
    // The next offset must equal the bytes received so far; a smaller one would repeat text and a
    // larger one would skip some.
    EXPECT_EQ(offset, static_cast<int64_t>(followed.size()));
  }
  // The first answer ends before the character, at 1048575 bytes. The second holds its 3 bytes and
  // the 100 that follow.
  EXPECT_EQ(sizes, (std::vector<size_t>{mark - 1, 103}));
  EXPECT_EQ(followed, log);
}

TEST_F(PageRoutes, OnlyTheExactPathsAnswer) {
  // A trailing slash makes a different path and gives 404. The stop route exists but takes only
  // POST, so other methods on it give 405 and not 404.
  struct Case {
    std::string method;
    std::string path;
    int status;
  } cases[] = {
      {"GET", "/launcher/", 404},         {"GET", "/launcher/status/", 404},
      {"GET", "/launcher/logs/", 404},    {"GET", "/", 404},
      {"GET", "/launcher/other", 404},    {"GET", "/ui/", 404},
      {"GET", "/launcher/shutdown", 405}, {"PUT", "/launcher/shutdown", 405},
      {"POST", "/launcher/status", 200},  // any method but for the stop
  };
  for (const auto& c : cases) {
    auto res = c.method == "GET"    ? Get(c.path)
               : c.method == "POST" ? Post(c.path)
                                    : client_->Put(c.path, "", "text/plain");
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    if (c.status == 405) EXPECT_EQ(res->body, "Method not allowed\n");
  }
  // None of the requests above may have reached the stop callback, not even those sent to its path
  // with the wrong method.
  EXPECT_EQ(stops_, 0);

  auto stop = Post("/launcher/shutdown");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(stop->body, "");
  EXPECT_EQ(stops_, 1);
}

TEST_F(PageRoutes, PageWithTheConsoleAddressEscaped) {
  auto res = Get("/launcher");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("<title>Velmo Launcher</title>"), std::string::npos);
  EXPECT_NE(res->body.find(R"(href="http://127.0.0.1:3235/ui/?x=&#34;&gt;&lt;script&gt;")"),
            std::string::npos);
  // The raw sequence must appear nowhere in the page, so an unescaped second use of the address
  // would be caught as well.
  EXPECT_EQ(res->body.find("\"><script>"), std::string::npos);
  // Another site may not frame the page around its stop button.
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
}

TEST_F(PageRoutes, IconsFromTheInstallation) {
  // The explicit length of 8 keeps the zero bytes; without it the string would end at the first
  // one and be empty.
  WriteText("web/static/favicon.ico", std::string("\0\0\1\0icon", 8));
  auto ico = Get("/favicon.ico");
  ASSERT_TRUE(ico);
  EXPECT_EQ(ico->status, 200);
  EXPECT_EQ(ico->get_header_value("Content-Type"), "image/x-icon");
  EXPECT_EQ(ico->body, std::string("\0\0\1\0icon", 8));

  // No such file was written, so a known icon path without its file is a plain 404.
  auto png = Get("/favicon.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->status, 404);
}

TEST_F(PageRoutes, FontsFromTheInstallationAndNothingElseOfTheirFolder) {
  // Files that must not be served are created too, so that their 404 comes from the route's rules
  // and not from a missing file.
  WriteText("web/static/fonts/fonts.css", "@font-face{}");
  WriteText("web/static/fonts/files/archivo-latin-wght-normal.woff2", "wOF2");
  WriteText("web/static/fonts/files/notes.txt", "not a face");
  WriteText("web/static/fonts/other.css", "not the sheet");
  WriteText("web/static/styles.css", "not a font");
  // The refused names cover a wrong extension, a second sheet, an empty stem, a capital letter and
  // a subfolder. The last name has the proper form but no file. The type and body are null for
  // these because the loop stops after the status.
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"/launcher/fonts/fonts.css", 200, "text/css; charset=utf-8", "@font-face{}"},
      {"/launcher/fonts/files/archivo-latin-wght-normal.woff2", 200, "font/woff2", "wOF2"},
      {"/launcher/fonts/files/notes.txt", 404, nullptr, nullptr},
      {"/launcher/fonts/other.css", 404, nullptr, nullptr},
      {"/launcher/fonts/files/.woff2", 404, nullptr, nullptr},
      {"/launcher/fonts/files/Archivo.woff2", 404, nullptr, nullptr},
      {"/launcher/fonts/files/sub/x.woff2", 404, nullptr, nullptr},
      {"/launcher/fonts/files/missing-wght-normal.woff2", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto res = Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status != 200) continue;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
  }
  // The page names the sheet, and no other host.
  auto page = Get("/launcher");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(R"(href="/launcher/fonts/fonts.css")"), std::string::npos);
  EXPECT_EQ(page->body.find("https://"), std::string::npos);
}

TEST_F(PageRoutes, ForeignHostsAndCrossSiteStopsAreRefused) {
  // The log has to exist, or the allowed request at the end of the table would give 404 instead of
  // 200.
  WriteText("logs/velmo-launcher.log", "MCP_SERVER_PORT=3235\n");
  struct Case {
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // Each case changes a single header, so a refusal can be put down to that header. A loopback
  // origin on another port is still foreign, and same-site is not enough for a stop. The last case
  // shows that localhost is accepted as a host name with a port other than the listener's.
  const Case cases[] = {
      // A page of another site whose name now points at 127.0.0.1.
      {"GET", "/launcher/logs", {{"Host", "rebound.example:3236"}}, 403},
      {"GET", "/launcher", {{"Host", "rebound.example"}}, 403},
      {"POST", "/launcher/shutdown", {{"Host", "rebound.example"}}, 403},
      {"POST", "/launcher/shutdown", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/launcher/shutdown", {{"Origin", "http://localhost:5173"}}, 403},
      {"POST", "/launcher/shutdown", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/launcher/shutdown", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"GET", "/launcher/logs", {{"Host", "localhost:3236"}}, 200},
  };
  for (const auto& c : cases) {
    auto res = c.method == "GET" ? Get(c.path, c.headers) : Post(c.path, c.headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status)
        << c.method << " " << c.path << " " << c.headers.begin()->second;
  }
  // A 403 alone would not show that the stop was held back, so the counter is checked too.
  EXPECT_EQ(stops_, 0);

  // The page's own request.
  auto own = Post("/launcher/shutdown", {{"Origin", Origin()}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(stops_, 1);
}

TEST_F(PageRoutes, AnotherUsersProgramIsRefusedEvenTheStop) {
  // Switching to another user needs root, so without it the test is skipped rather than failed.
  if (!velmo::testing::OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  const int port = server_->Port();
  const std::string origin = Origin();
  // Both requests have acceptable headers, the second even the page's own origin, so only the user
  // behind the connection is left as a reason to refuse them.
  for (const std::string& request : std::vector<std::string>{
           "GET /launcher HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
           "POST /launcher/shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
               "\r\nSec-Fetch-Site: same-origin\r\nContent-Length: 0\r\n\r\n"}) {
    auto status = velmo::testing::RunAsNobody([&] {
      velmo::testing::RawConnection connection(port);
      // A failed send or a closed connection becomes "no reply", which keeps it apart from the 403
      // that is expected.
      auto reply = connection.Send(request) ? connection.ReadReply() : std::nullopt;
      return reply ? std::to_string(reply->status) : std::string("no reply");
    });
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "403") << request;
  }
  EXPECT_EQ(stops_, 0);
  // The same requests of the launcher's own user are served.
  auto own = Post("/launcher/shutdown", {{"Origin", Origin()}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(stops_, 1);
}

TEST(PageListenAddress, FromTheSettingAsGiven) {
  struct Case {
    const char* value;
    std::string address;
  } cases[] = {
      {nullptr, "127.0.0.1:3236"},  {"", "127.0.0.1:3236"},   {"  \t", "127.0.0.1:3236"},
      {" 4000 ", "127.0.0.1:4000"}, {"web", "127.0.0.1:web"},  // not checked here; listening on it
                                                               // fails and is logged
  };
  for (const auto& c : cases) {
    // Created anew in each round, so one case's setting does not carry over into the next.
    velmo::testing::ScopedEnv env;
    env.SetOrUnset("LAUNCHER_WEB_PORT", c.value);
    EXPECT_EQ(launcherListenAddress(), c.address) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace velmo::launcher
