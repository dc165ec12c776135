// The status page's handlers through the router: log fragments and their follow-on offsets,
// service control answers, the full stop, the log download, the metrics record and the page.
#include "webui/status/status_handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>

#include "services/service_manager.h"
#include "support/net.h"
#include "support/scoped_env.h"
#include "support/text.h"
#include "webui/console_fixture.h"
#include "webui/status/backup_handlers.h"
#include "webui/status/metrics_page.h"

namespace velmo::webui {
namespace {

using namespace std::chrono_literals;

// Sends requests through the console's router and checks the status, headers and body of the
// answers, then calls the helpers behind the page directly for uptime, metrics and log line text.
// The two ring buffers are shared between the supervisor and the tests: a test appends lines
// itself and reads them back over HTTP. The supervisor is built on the fake backend's port, so a
// start finds a listener there and launches no process. The console holds a plain pointer to the
// supervisor, which a test may swap for another or for null between requests.
class StatusHandlers : public testing::ConsoleFixture {
 protected:
  // The base setup has to come first, since root, cfg, backend and console are inherited from it.
  // The port and the venv path are written into cfg before the supervisor is built from it.
  void SetUp() override {
    ConsoleFixture::SetUp();
    goLines = std::make_shared<services::RingBuffer>();
    pythonLines = std::make_shared<services::RingBuffer>();
    // The supervisor takes over whatever listens on the backend port: the fake backend.
    cfg.PythonGRPCPort = std::stoi(backend.address().substr(backend.address().rfind(':') + 1));
    // Nothing here creates this folder, so a start that finds no listener has no interpreter to
    // launch; ServiceControlAnswers relies on that for its failed start.
    cfg.PythonVenvPath = (root / "no-venv").string();
    manager = std::make_unique<services::ServiceManager>(cfg, goLines, pythonLines);
    // Pauses the supervisor takes through its sleeper return at once, which keeps starts, stops
    // and restarts quick.
    manager->SetSleeperForTesting([](std::chrono::nanoseconds) {});
    console->manager = manager.get();
    // The test process has to survive a full stop, so the shutdown is merely counted.
    console->shutdown = [this] { ++shutdowns; };
    addRoutes(addStatusRoutes);
  }

  std::string header(const http::Response& res, const char* name) {
    return res.get_header_value(name);
  }

  std::shared_ptr<services::RingBuffer> goLines, pythonLines;
  std::unique_ptr<services::ServiceManager> manager;
  // Atomic because the shutdown comes after the answer, possibly on another thread, while the test
  // is polling the count.
  std::atomic<int> shutdowns{0};
};

TEST_F(StatusHandlers, LogFragmentsNameTheOffsetThatFollowsTheLastLine) {
  // Offsets count the lines appended so far, not positions in the buffer: after 1500 appends to a
  // buffer of 1000, line i still has offset i, and offsets 0 to 499 are gone.
  for (int i = 0; i < 1500; ++i) goLines->Append("INFO", "go line " + std::to_string(i));
  // The angle brackets are there to show that a message is escaped on its way into the fragment.
  for (int i = 0; i < 3; ++i) pythonLines->Append("WARN", "py <" + std::to_string(i) + ">");

  struct Case {
    const char* target;
    int lines;
    const char* first;  // message of the first line returned
    // Held as text because it is spliced into the expected JSON header; one case needs the largest
    // 64-bit value.
    std::string next;
  } cases[] = {
      // Kept offsets are 500..1499: reading from 0 gives the oldest kept lines and continues
      // after the last of them, not at 0 + 100 (which would show 500..599 again).
      {"/ui/services/logs/go", 100, "go line 500", "600"},
      {"/ui/services/logs/go?offset=0&limit=100", 100, "go line 500", "600"},
      {"/ui/services/logs/go?offset=1490", 10, "go line 1490", "1500"},
      {"/ui/services/logs/go?offset=-5&limit=2", 2, "go line 500", "502"},
      {"/ui/services/logs/go?offset=%2B1000&limit=1", 1, "go line 1000", "1001"},
      {"/ui/services/logs/go?offset=1200&limit=99999999999999999999", 300, "go line 1200", "1500"},
      {"/ui/services/logs/go?offset=&limit=", 100, "go line 500", "600"},
      // No line: the asked offset comes back, whatever made the answer empty.
      {"/ui/services/logs/go?offset=40&limit=abc", 0, "", "40"},
      {"/ui/services/logs/go?offset=40&limit=0", 0, "", "40"},
      {"/ui/services/logs/go?offset=40&limit=-5", 0, "", "40"},
      {"/ui/services/logs/go?offset=1500", 0, "", "1500"},
      {"/ui/services/logs/go?offset=99999", 0, "", "99999"},
      {"/ui/services/logs/go?offset=99999999999999999999", 0, "",
       std::to_string(std::numeric_limits<int64_t>::max())},
      {"/ui/services/logs/go?offset=12abc&limit=1", 1, "go line 500", "501"},
      {"/ui/services/logs/python", 3, "py &lt;0&gt;", "3"},
  };
  for (const auto& c : cases) {
    auto res = serve("GET", c.target);
    EXPECT_EQ(res.status, 200) << c.target;
    EXPECT_EQ(velmo::testing::CountOf(res.body, "<div class=\"log-line\""),
              static_cast<size_t>(c.lines))
        << c.target;
    if (c.lines > 0) {
      const std::string first = "<span class=\"log-message\">" + std::string(c.first) + "</span>";
      // Compares where the first log-message in the body stands with where the expected span would
      // put it. This proves that the expected text is in the first row, not just somewhere in the
      // fragment.
      EXPECT_EQ(res.body.find("log-message"), res.body.find(first) + first.find("log-message"))
          << c.target;
    } else {
      // The body has to be truly empty, because the pane appends whatever it receives on each
      // poll.
      EXPECT_EQ(res.body, "") << c.target;
    }
    const std::string service =
        std::string(c.target).find("python") != std::string::npos ? "python" : "go";
    // The whole header is compared, spaces included: it is JSON that names the pane's service as
    // well as the offset, so one pane's answer can be told from the other's.
    EXPECT_EQ(header(res, "HX-Trigger"),
              R"({"updateOffset": {"service": ")" + service + R"(", "offset": )" + c.next + "}}")
        << c.target;
    // A pane may ask for the same address again while no line has arrived, so a stored answer
    // would hide new lines.
    EXPECT_EQ(header(res, "Cache-Control"), "no-store") << c.target;
    EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8") << c.target;
  }
}

// Each round adds 70 lines and the default limit is 100, so the follower catches up every time.
// Over 30 rounds 2100 lines pass through a buffer of 1000, which makes the oldest ones drop out
// while it reads.
TEST_F(StatusHandlers, AFollowerSeesEveryLineOnceWhileTheBufferWraps) {
  // A pane polling with the offset it was told, while more lines arrive than the buffer holds.
  int64_t offset = 0;
  int written = 0;
  std::vector<std::string> seen;
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 70; ++i) pythonLines->Append("INFO", "n" + std::to_string(written++));
    auto res = serve("GET", "/ui/services/logs/python?offset=" + std::to_string(offset));
    for (size_t at = res.body.find("log-message\">"); at != std::string::npos;
         at = res.body.find("log-message\">", at + 1)) {
      // 13 is the length of the searched text, log-message plus the quote and the bracket, so
      // start is the first character of the message. The message ends at the next tag.
      const size_t start = at + 13;
      seen.push_back(res.body.substr(start, res.body.find('<', start) - start));
    }
    const std::string trigger = header(res, "HX-Trigger");
    // The number follows the last space of the header, and stoll stops at the closing braces after
    // it.
    offset = std::stoll(trigger.substr(trigger.rfind(' ') + 1));
  }
  // The size is asserted first because the loop below indexes seen up to written. Equal sizes and
  // matching text at each index together rule out gaps, repeats and reordering.
  ASSERT_EQ(seen.size(), static_cast<size_t>(written));
  for (int i = 0; i < written; ++i) EXPECT_EQ(seen[i], "n" + std::to_string(i));
}

// The steps run in order against one supervisor, each starting from the state the previous one
// left. A second start is an error, while a second stop succeeds and changes nothing.
TEST_F(StatusHandlers, ServiceControlAnswers) {
  struct Step {
    const char* action;
    int status;
    std::string body;  // "" for a success, which redirects
    const char* after;
  } steps[] = {
      {"start", 200, "", "running"},  // takes over the backend that already listens
      {"start", 500, "Failed to start service: Python service is already running\n", "running"},
      {"restart", 200, "", "running"},
      {"stop", 200, "", "stopped"},
      {"stop", 200, "", "stopped"},
  };
  for (const auto& s : steps) {
    auto res = serve("POST", std::string("/ui/services/python/") + s.action);
    EXPECT_EQ(res.status, s.status) << s.action;
    EXPECT_EQ(res.body, s.body) << s.action;
    // A success has an empty body and leaves the browser to load the status page afresh; a failure
    // sends its text and no redirect.
    EXPECT_EQ(header(res, "HX-Redirect"), s.status == 200 ? "/ui/status" : "") << s.action;
    if (s.status != 200) {
      EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8") << s.action;
    }
    EXPECT_EQ(manager->GetPythonStatus().Status, s.after) << s.action;
  }

  // Nothing listens on its port and there is no interpreter to start a backend with.
  config::Config lonely = cfg;
  // A port without a listener rules out the takeover that made the earlier starts succeed, so this
  // supervisor has to look for an interpreter.
  lonely.PythonGRPCPort = velmo::testing::FreePort();
  services::ServiceManager unstartable(lonely, goLines, pythonLines);
  console->manager = &unstartable;
  auto failed = serve("POST", "/ui/services/python/start");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("Failed to start service: Python executable not found"))
      << failed.body;
  // The failed attempt is remembered as its own state, distinct from stopped.
  EXPECT_EQ(unstartable.GetPythonStatus().Status, "failed");

  EXPECT_EQ(serve("GET", "/ui/services/python/stop").status, 405);

  // Also drops the pointer to the local supervisor before that goes out of scope. A console
  // without a supervisor answers with an error text instead of dereferencing null.
  console->manager = nullptr;
  auto unsupervised = serve("POST", "/ui/services/python/restart");
  EXPECT_EQ(unsupervised.status, 500);
  EXPECT_TRUE(unsupervised.body.starts_with("Failed to restart service: ")) << unsupervised.body;
}

TEST_F(StatusHandlers, FullStopAnswersThenStartsTheShutdownOnce) {
  auto res = serve("POST", "/ui/services/stop-all");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
  // The answer starts with the notice itself, without a page around it, because it is placed into
  // the page that is already open.
  EXPECT_TRUE(res.body.starts_with(R"(<div class="stop-all-message">)"));
  EXPECT_NE(res.body.find("<span>Velmo is shutting down — "), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("will be stopped. You can close this window.</span>"), std::string::npos)
      << res.body;
  // The shutdown is started after the answer has been made, so the count may still be 0 here and
  // has to be waited for.
  EXPECT_TRUE(velmo::testing::WaitUntil([&] { return shutdowns.load() == 1; }, 5s));

  // Cleared only after the first shutdown has been counted, so the pending call still had its
  // target.
  console->shutdown = nullptr;  // nothing registered: the notice alone
  EXPECT_EQ(serve("POST", "/ui/services/stop-all").status, 200);
}

TEST_F(StatusHandlers, CrossSitePostsChangeNothing) {
  // The backend has to be running beforehand, or a stop that slipped through would leave no trace
  // in the status checked below.
  ASSERT_EQ(serve("POST", "/ui/services/python/start").status, 200);
  for (const char* path :
       {"/ui/services/stop-all", "/ui/services/python/stop", "/ui/services/python/restart"}) {
    // Either sign is enough for a refusal: an Origin that does not match the Host, or a
    // Sec-Fetch-Site of cross-site. Three paths with two header sets make six refused requests.
    for (auto headers : std::vector<std::map<std::string, std::string>>{
             {{"Host", "127.0.0.1:3235"}, {"Origin", "http://evil.example"}},
             {{"Host", "127.0.0.1:3235"}, {"Sec-Fetch-Site", "cross-site"}}}) {
      EXPECT_EQ(serve("POST", path, headers).status, 403) << path;
    }
  }
  EXPECT_EQ(manager->GetPythonStatus().Status, "running");
  // A same-site full stop made after them: had any refused one started its delayed shutdown,
  // it would have fired first.
  ASSERT_EQ(serve("POST", "/ui/services/stop-all", {{"Sec-Fetch-Site", "same-origin"}}).status,
            200);
  // Waits for more than 0 rather than exactly 1, so that an extra shutdown reaches the next check
  // and fails it there.
  ASSERT_TRUE(velmo::testing::WaitUntil([&] { return shutdowns.load() > 0; }, 5s));
  EXPECT_EQ(shutdowns.load(), 1);
}

TEST_F(StatusHandlers, DownloadSendsOnlyTheTwoLogFiles) {
  velmo::testing::ScopedEnv env;
  const auto logs = root / "var-logs";
  // Set after the routes were added, so the handler has to look the folder up when a request comes
  // in.
  env.Set("LOGGING_LOG_DIRECTORY", logs.string());
  std::filesystem::create_directories(logs);

  // The name is compared exactly: a capital letter, a trailing space, a path or no name at all is
  // refused before a file is looked for.
  for (const char* target :
       {"/ui/services/logs/download", "/ui/services/logs/download?service=Go",
        "/ui/services/logs/download?service=go%20", "/ui/services/logs/download?service=../go"}) {
    auto res = serve("GET", target);
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.body, "Invalid service\n") << target;
  }
  // A valid name whose log does not exist yet is a missing file, not a bad request.
  EXPECT_EQ(serve("GET", "/ui/services/logs/download?service=go").status, 404);

  velmo::testing::WriteText(logs / "velmo-go.log", "server line\n");
  velmo::testing::WriteText(logs / "velmo-python.log", "backend line\n");
  struct Case {
    const char* service;
    const char* body;
  } cases[] = {{"go", "server line\n"}, {"python", "backend line\n"}};
  for (const auto& c : cases) {
    auto res = serve("GET", std::string("/ui/services/logs/download?service=") + c.service);
    EXPECT_EQ(res.status, 200) << c.service;
    EXPECT_EQ(res.body, c.body) << c.service;
    EXPECT_TRUE(res.file_) << "sent from the file, not from a copy in memory";
    EXPECT_EQ(header(res, "Content-Type"), "text/plain") << c.service;
    EXPECT_EQ(header(res, "Content-Disposition"),
              std::string("attachment; filename=") + c.service + ".log");
    const std::string modified = header(res, "Last-Modified");
    // An empty date would make the conditional request below meaningless.
    ASSERT_FALSE(modified.empty());
    // Sends the date back just as it was received; the file has not changed since, so no body is
    // sent again.
    auto again = serve("GET", std::string("/ui/services/logs/download?service=") + c.service,
                       {{"If-Modified-Since", modified}});
    EXPECT_EQ(again.status, 304) << c.service;
  }

  // A relative folder: the server's log under the working folder, the backend's under the
  // installation, where the backend runs.
  env.Set("LOGGING_LOG_DIRECTORY", "backend-logs");
  EXPECT_EQ(backendLogFile(root.string()), (root / "backend-logs" / "velmo-python.log").string());
  EXPECT_EQ(serverLogFile(), "backend-logs/velmo-go.log");
}

// Durations are cut, not rounded, so 59.9 s reads 59s. Parts that are zero are left out, seconds
// are dropped from one hour on (3601 s is 1h), and hours are not folded into days.
TEST(MetricsPage, UptimeTexts) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{0s, "0s"},    {59900ms, "59s"}, {60s, "1m"},      {61s, "1m 1s"},
               {3600s, "1h"}, {3601s, "1h"},    {3660s, "1h 1m"}, {25h + 1min + 1s, "25h 1m"}};
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.text;
}

TEST(MetricsPage, RowsRatesAndWholeMillisecondAverages) {
  // With no requests the rate is 0 instead of the result of a division by zero.
  auto empty = metricsPageFrom({}, 61s);
  EXPECT_EQ(empty.Uptime, "1m 1s");
  EXPECT_TRUE(empty.ToolStats.empty());
  EXPECT_EQ(empty.TotalRequests, 0);
  EXPECT_EQ(empty.SuccessRate, 0);

  std::map<std::string, metrics::ToolStats> stats;
  // The values are count, errors, total, shortest and longest duration.
  stats["search_documents"] = {3, 1, 1999999ns, 400us, 1500us};
  stats["webui_dashboard"] = {2, 0, 1001ms, 1ms, 1000ms};
  // A tool with a count of 0 still gets a row, and its average must come out as 0.
  stats["never"] = {0, 0, 0ns, 1h, 0ns};
  auto page = metricsPageFrom(stats, 0s);
  EXPECT_EQ(page.TotalRequests, 5);
  // One error in 3 + 2 + 0 requests leaves 4 of 5, hence 80 percent. The rate is taken over the
  // sum of the requests, not as a mean of the tools' own rates.
  EXPECT_DOUBLE_EQ(page.SuccessRate, 80);
  ASSERT_EQ(page.ToolStats.size(), 3u);
  // Rows are looked up by name, so this test does not fix their order.
  for (const auto& row : page.ToolStats) {
    if (row.Name == "search_documents") {
      EXPECT_EQ(row.Count, 3);
      // 1.999999 ms is cut to 1 ms before the division.
      EXPECT_DOUBLE_EQ(row.AvgDuration, 1.0 / 3);
      // 400 us is cut to 0 ms and 1500 us to 1 ms, as the total was.
      EXPECT_EQ(row.MinDuration, 0);
      EXPECT_EQ(row.MaxDuration, 1);
    } else if (row.Name == "webui_dashboard") {
      // 1001 ms over 2 calls: the division itself keeps its fraction.
      EXPECT_DOUBLE_EQ(row.AvgDuration, 500.5);
      EXPECT_EQ(row.MaxDuration, 1000);
    } else {
      EXPECT_EQ(row.AvgDuration, 0);
    }
  }
  std::map<std::string, metrics::ToolStats> third{{"x", {3, 1, 3ms, 1ms, 1ms}}};
  EXPECT_DOUBLE_EQ(metricsPageFrom(third, 0s).SuccessRate, 200.0 / 3);
}

// The prefix is recognised for the python service and at the very start of a message, with a
// comma, a dot or no fraction after the seconds. The time moves into the timestamp without its
// date and fraction.
TEST(DisplayedLogLine, TheBackendsOwnTimeAndLevelAreShownOnce) {
  struct Case {
    const char* service;
    const char* message;
    const char* time;
    const char* shown;
  } cases[] = {
      {"python", "2026-12-17 13:05:24,961 [INFO] velmo: Ingested a.md", "13:05:24",
       "velmo: Ingested a.md"},
      {"python", "2026-12-17 13:05:25.002 [WARNING] velmo: slow", "13:05:25", "velmo: slow"},
      {"python", "2026-12-17 13:05:26 [ERROR] boom", "13:05:26", "boom"},
      // Lines without the prefix (a traceback, a print) keep the capture time and their text.
      {"python", "Traceback (most recent call last):", "09:00:00",
       "Traceback (most recent call last):"},
      {"python", "  at 2026-12-17 13:05:24,961 [INFO] inside", "09:00:00",
       "  at 2026-12-17 13:05:24,961 [INFO] inside"},
      // The server's own lines are already split by their writer.
      {"go", "2026-12-17 13:05:24,961 [INFO] kept", "09:00:00",
       "2026-12-17 13:05:24,961 [INFO] kept"},
  };
  for (const auto& c : cases) {
    // The captured time differs from those in the messages, so the check shows which one was used.
    services::LogLine line{"09:00:00", "INFO", c.message, "ansi-green", 7};
    const auto shown = displayedLogLine(c.service, line);
    EXPECT_EQ(shown.Timestamp, c.time) << c.message;
    EXPECT_EQ(shown.Message, c.shown) << c.message;
    // The level in the prefix is removed but not adopted: even the line marked ERROR keeps the
    // level and colour it was captured with.
    EXPECT_EQ(shown.Level, "INFO") << c.message;
    EXPECT_EQ(shown.Color, "ansi-green") << c.message;
  }
}

TEST_F(StatusHandlers, LogPanesOpenOnTheNewestLines) {
  for (int i = 0; i < 1500; ++i) goLines->Append("INFO", "go line " + std::to_string(i));
  for (int i = 0; i < 3; ++i) pythonLines->Append("INFO", "py line");
  auto page = serve("GET", "/ui/status");
  // 1500 - 200 = 1300 is where the newest 200 begin. The python buffer has 3 lines, fewer than a
  // pane shows, so its start stays at 0 rather than going negative.
  EXPECT_NE(page.body.find("/ui/services/logs/go?offset=1300&amp;limit=200"), std::string::npos);
  EXPECT_NE(page.body.find("/ui/services/logs/python?offset=0&amp;limit=200"), std::string::npos);

  // That first request brings exactly the newest 200 and names where to follow on.
  auto first = serve("GET", "/ui/services/logs/go?offset=1300&limit=200");
  EXPECT_EQ(velmo::testing::CountOf(first.body, "class=\"log-line\""), 200);
  EXPECT_NE(first.body.find("go line 1300<"), std::string::npos);
  EXPECT_NE(first.body.find("go line 1499<"), std::string::npos);
  EXPECT_NE(header(first, "HX-Trigger").find("\"offset\": 1500"), std::string::npos);
}

TEST_F(StatusHandlers, TheServicesFragmentShowsAFailedStore) {
  // The backend itself answers normally; it is the store inside its health reply that has failed.
  backend.SetReply(
      "HealthCheck",
      testing::toolReply(R"({"store":{"status":"failed","error":"velmo.db: malformed"}})"));
  auto res = serve("GET", "/ui/status/services");
  EXPECT_EQ(res.status, 200);
  // The grid replaces itself with this answer, so the answer has to be the grid alone, with its
  // id, and not a whole page.
  EXPECT_EQ(res.body.find("<html"), std::string::npos);
  EXPECT_NE(res.body.find(R"(id="services-status-grid")"), std::string::npos);
  EXPECT_NE(res.body.find("velmo.db: malformed"), std::string::npos);
  EXPECT_NE(res.body.find("status-failed"), std::string::npos);
  // The whole page shows the same.
  EXPECT_NE(serve("GET", "/ui/status").body.find("velmo.db: malformed"), std::string::npos);
  EXPECT_EQ(serve("POST", "/ui/status/services").status, 405);
}

// A backend that runs but does not answer its health check within the page's own deadline
// (held here, as a stopped process holds it) shows as not responding, and the page does not
// wait on it for the backup list. One that does not run is shown as its supervisor sees it.
TEST_F(StatusHandlers, ABackendThatHangsShowsAsNotResponding) {
  ASSERT_EQ(serve("POST", "/ui/services/python/start").status, 200);
  // The held call ends when the page's deadline cancels it, so each request below waits out that
  // deadline.
  backend.HoldUntilCancelled("HealthCheck");
  auto res = serve("GET", "/ui/status");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(
      res.body.find(
          R"(<h3>Python Service</h3><span class="status-badge status-failed"><span class="status-dot"></span>Not responding</span>)"),
      std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find("No answer to its health check within 3s"), std::string::npos);
  EXPECT_NE(res.body.find("code = DeadlineExceeded"), std::string::npos);
  EXPECT_NE(res.body.find(kNoBackupList), std::string::npos);
  // The fake backend records the calls it receives, so this proves that the backup list was
  // skipped and not merely cut short.
  for (const auto& call : backend.calls()) EXPECT_NE(call.method, "ListBackups");
  // The services fragment, which the page polls, says the same.
  EXPECT_NE(serve("GET", "/ui/status/services").body.find("Not responding"), std::string::npos);

  ASSERT_EQ(serve("POST", "/ui/services/python/stop").status, 200);
  // The health check is still held here, yet the supervisor's state wins once the backend is
  // stopped.
  res = serve("GET", "/ui/status/services");
  EXPECT_EQ(res.body.find("Not responding"), std::string::npos);
  EXPECT_NE(res.body.find("Stopped"), std::string::npos);
}

TEST_F(StatusHandlers, ThePageShowsTheSupervisorsView) {
  ASSERT_EQ(serve("POST", "/ui/services/python/start").status, 200);
  // A single successful call makes the rate 100 percent, which is what the Excellent label below
  // depends on.
  collector.Record("search_documents", 3ms, true);
  auto res = serve("GET", "/ui/status");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res.body.find("<title>Status - Velmo</title>"), std::string::npos);
  // The heading and the badge are matched as one piece, since the server's card can show a running
  // badge too.
  EXPECT_NE(res.body.find("<h3>Python Service</h3><span class=\"status-badge status-running\">"),
            std::string::npos);
  EXPECT_NE(res.body.find(R"(data-name="search_documents")"), std::string::npos);
  EXPECT_NE(res.body.find("Excellent"), std::string::npos);
  EXPECT_EQ(serve("HEAD", "/ui/status").status, 405);
}

}  // namespace
}  // namespace velmo::webui
