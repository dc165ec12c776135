/*
 * Runs the wait for the web console against real local listeners: a stub server that refuses a set
 * number of requests, a port held by another account, and a port where nothing answers. The wait
 * tests share one order of steps: enter a fresh folder, write its `.env`, unset environment
 * variables that could interfere, open the launcher log, run the wait with stdout captured, then
 * close the log and read it back. Results are judged by the returned flag, the log text, the
 * stub's request count and the process-wide progress. The last test covers only how the time limit
 * is read from the environment.
 */
#include "readiness.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "launcher_log.h"
#include "launcher_test_util.h"
#include "progress.h"
#include "support/net.h"
#include "support/other_user.h"
#include "support/scoped_env.h"

namespace velmo::launcher {
namespace {

using namespace std::chrono_literals;
using testing::ReadText;

// A web console that answers 503 for the first `failures` requests of its page, then 200.
class Console {
 public:
  Console(int failures, const std::string& page) : port_(velmo::testing::FreePort()) {
    // `page` is captured by copy because the handler runs long after the constructor's argument is
    // gone. Requests for another path get 404 and are not counted, so a wait that asks for the
    // wrong address shows up as a wrong `asked()`.
    server_.Get(".*", [this, failures, page](const httplib::Request& req, httplib::Response& res) {
      if (req.path != page) {
        res.status = 404;
        return;
      }
      // The increment gives each request its own number: with `failures` = 2, requests 1 and 2 get
      // 503 and request 3 gets 200.
      res.status = ++asked_ > failures ? 200 : 503;
    });
    // `listen` blocks until the server is stopped, so it needs a thread of its own.
    thread_ = std::thread([this] { server_.listen("127.0.0.1", port_); });
    // Without this pause the first polls could meet a closed port, and the attempt numbers the
    // tests look for would shift.
    velmo::testing::WaitUntil([this] { return server_.is_running(); }, 5s);
  }
  // `stop` makes `listen` return so that the join can finish; destroying a thread that is still
  // joinable would terminate the test program.
  ~Console() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int asked() const { return asked_; }

 private:
  int port_;
  // Atomic because the server's threads count while the test's thread reads.
  std::atomic<int> asked_{0};
  httplib::Server server_;
  std::thread thread_;
};

// The last value is the overall limit, the "2 seconds" looked for in the log below.
const ReadinessTiming kQuick{50ms, 1000ms, 2000ms};

TEST(WaitForServices, ReadyAtTheFirst200OfTheConsolePage) {
  testing::WorkingFolder folder;
  Console console(2, "/console/");
  testing::WriteText(".env", "MCP_SERVER_PORT=" + std::to_string(console.port()) +
                                 "\nMCP_SERVER_HOST=0.0.0.0\nWEB_UI_PATH=/console/\n");
  velmo::testing::ScopedEnv env;
  // A value left in the shell that runs the tests must not decide the address in place of the
  // `.env`.
  for (const char* name : {"MCP_SERVER_PORT", "MCP_SERVER_HOST", "WEB_UI_PATH"}) env.Unset(name);
  ASSERT_TRUE(initLauncherLog().has_value());
  setProgress(65, "Velmo started, connecting...", "starting");

  bool ready = false;
  testing::CaptureStdout([&] { ready = waitForServices(kQuick); });
  closeLauncherLog();
  EXPECT_TRUE(ready);
  // Two refusals and the 200 that ends the wait: one request more or less means it stopped at the
  // wrong answer.
  EXPECT_EQ(console.asked(), 3);
  const std::string log = ReadText(kLauncherLogFile);
  // The wildcard host is asked on loopback.
  const std::string address = "http://127.0.0.1:" + std::to_string(console.port()) + "/console";
  EXPECT_NE(log.find("Will poll " + address + "/ for up to 2 seconds"), std::string::npos) << log;
  EXPECT_NE(log.find("Health check attempt 1: HTTP 503"), std::string::npos);
  EXPECT_NE(log.find("Health check attempt 3: HTTP 200"), std::string::npos);
  EXPECT_NE(log.find("Services became ready after 3 attempts ("), std::string::npos);
  // The wait has replaced the phase set above with its own.
  EXPECT_EQ(readProgress().phase, "Waiting for services...");
}

// The holder of the port is checked before any request is sent, so the log must name the other
// account and contain no attempt at all.
TEST(WaitForServices, AConsolePortHeldByAnotherUserIsNotTrusted) {
  if (!velmo::testing::OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  testing::WorkingFolder folder;
  // Port 0 lets the system pick a free one, which `port()` then reports.
  velmo::testing::NobodyListener other(0);
  ASSERT_TRUE(other.ok());
  testing::WriteText(".env", "MCP_SERVER_PORT=" + std::to_string(other.port()) + "\n");
  velmo::testing::ScopedEnv env;
  env.Unset("MCP_SERVER_PORT");
  ASSERT_TRUE(initLauncherLog().has_value());
  // Starts as true so that the false expected below can only come from the wait.
  bool ready = true;
  testing::CaptureStdout([&] { ready = waitForServices({50ms, 1000ms, 60000ms}); });
  closeLauncherLog();
  EXPECT_FALSE(ready);
  const std::string log = ReadText(kLauncherLogFile);
  EXPECT_NE(log.find("Not waiting for the console: port " + std::to_string(other.port()) +
                     " is held by another user's process (uid " +
                     std::to_string(*velmo::testing::NobodyUid()) + ")"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Health check attempt"), std::string::npos) << "it was asked";
}

// A listener of another account that a connection to the console's address could never
// reach (another loopback address, the other family) is not the console's port holder.
TEST(WaitForServices, AnotherUsersListenerElsewhereOnThePortIsNoConcern) {
  if (!velmo::testing::OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  for (const std::string ip : {"::1", "127.0.0.2"}) {
    SCOPED_TRACE(ip);
    testing::WorkingFolder folder;
    Console console(1, "/ui/");
    // The console comes up first because the other listener must take the same port number, on an
    // address where the two do not collide.
    velmo::testing::NobodyListener other(console.port(), ip);
    ASSERT_TRUE(other.ok());
    testing::WriteText(".env", "MCP_SERVER_PORT=" + std::to_string(console.port()) + "\n");
    velmo::testing::ScopedEnv env;
    for (const char* name : {"MCP_SERVER_PORT", "MCP_SERVER_HOST", "WEB_UI_PATH"}) env.Unset(name);
    ASSERT_TRUE(initLauncherLog().has_value());
    bool ready = false;
    testing::CaptureStdout([&] { ready = waitForServices(kQuick); });
    closeLauncherLog();
    EXPECT_TRUE(ready) << ReadText(kLauncherLogFile);
    // One 503 and one 200: the other listener neither stopped the wait nor received the requests.
    EXPECT_EQ(console.asked(), 2);
  }
}

TEST(WaitForServices, TimesOutWhenNothingAnswers) {
  testing::WorkingFolder folder;
  // Nothing is started on this port, so each attempt fails at the connection and is logged with an
  // error instead of an HTTP status.
  const int port = velmo::testing::FreePort();
  testing::WriteText(".env", "MCP_SERVER_PORT=" + std::to_string(port) + "\n");
  velmo::testing::ScopedEnv env;
  for (const char* name : {"MCP_SERVER_PORT", "MCP_SERVER_HOST", "WEB_UI_PATH"}) env.Unset(name);
  ASSERT_TRUE(initLauncherLog().has_value());

  bool ready = true;
  auto start = std::chrono::steady_clock::now();
  std::string printed = testing::CaptureStdout([&] {
    ready = waitForServices({100ms, 500ms, 600ms});
  });
  closeLauncherLog();
  EXPECT_FALSE(ready);
  // Failed connections come back at once, so this shows that the wait goes on to its limit and
  // does not give up on the first errors.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  const std::string log = ReadText(kLauncherLogFile);
  EXPECT_NE(log.find("Health check attempt 1 failed: Get \"http://127.0.0.1:" +
                     std::to_string(port) + "/ui/\": "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("TIMEOUT: Services did not become ready after "), std::string::npos);
  // The time is printed in whole seconds, cut and not rounded: 600ms shows as 0s.
  EXPECT_NE(printed.find("Timeout waiting for services (0s)"), std::string::npos) << printed;
  // The bar stops short of the end.
  auto progress = readProgress();
  EXPECT_EQ(progress.percent, 95);
  EXPECT_EQ(progress.state, "starting");
}

// Blanks around the value are ignored. Text that is no duration, zero and negative values all fall
// back to 90 seconds, while a positive value below one millisecond is raised to 1ms.
TEST(ReadinessTiming, LimitFromTheEnvironment) {
  velmo::testing::ScopedEnv env;
  struct Case {
    const char* value;
    std::chrono::milliseconds limit;
  };
  // A null value stands for the variable not being set.
  const Case cases[] = {{nullptr, 90s},
                        {"3s", 3s},
                        {" 1m30s ", 90s},
                        {"soon", 90s},
                        {"0s", 90s},
                        {"-5s", 90s},
                        // Never a zero limit: the progress is figured as a share of it.
                        {"500us", 1ms}};
  for (const auto& c : cases) {
    env.SetOrUnset("LAUNCHER_READY_TIMEOUT", c.value);
    EXPECT_EQ(readinessTimingFromEnvironment().limit, c.limit) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace velmo::launcher
