// Start-up as seen from outside: the "Starting Up" answer, the single-instance lock, a fatal
// start-up error and a listener that cannot bind.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "velmo_process.h"

namespace velmo::testing {
namespace {

const std::string kLockHelp = "    To stop it send SIGTERM/SIGINT, or use the Web UI.\n";

// Waits until the listener answers at all.
HttpReply FirstAnswer(const Installation& inst, const std::string& path = "/") {
  HttpReply reply;
  WaitUntil([&] { return (reply = HttpRequest(inst.http_port, "GET", path)).status != 0; }, 60s);
  return reply;
}

TEST(StartupTest, EveryPathAnswers503WhileTheBackendStarts) {
  // No backend will ever listen: the server stays in its start-up wait.
  Installation inst(false);
  inst.WriteEnv({"PYTHON_AUTO_START=false"});
  VelmoProcess velmo(inst, {"--transport", "http"});
  ASSERT_EQ(FirstAnswer(inst).status, 503);

  struct Case {
    std::string method, path;
  } cases[] = {{"GET", "/"},    {"POST", "/mcp"},        {"GET", "/mcp"},
               {"GET", "/ui/"}, {"DELETE", "/anything"}, {"OPTIONS", "/ui/static/x.css"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto reply = HttpRequest(inst.http_port, c.method, c.path, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.headers["retry-after"], "5");
    EXPECT_EQ(reply.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find("<title>Velmo - Starting Up</title>"), std::string::npos);
    EXPECT_EQ(reply.body.size(), 1039u);
  }
  // The loopback guard stands in front of the start-up page too.
  auto foreign = HttpRequest(inst.http_port, "GET", "/", "", {"Host: rebind.example.com"});
  EXPECT_EQ(foreign.status, 403);

  // Signals are not caught yet at this point: the process ends at once, the lock stays behind.
  velmo.Signal(SIGTERM);
  EXPECT_EQ(velmo.Wait(30s), 128 + SIGTERM);
  EXPECT_TRUE(fs::exists(inst.lock()));
}

TEST(StartupTest, ASecondHTTPServerIsRefusedButAStdioOneStarts) {
  Installation inst;
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  VelmoProcess first(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << first.Stderr();
  ASSERT_EQ(ReadFile(inst.lock()), std::to_string(first.pid()));

  VelmoProcess second(inst, {"--transport", "both"});
  EXPECT_EQ(second.Wait(30s), 1);
  ASSERT_TRUE(second.OutputClosed(10s));
  EXPECT_EQ(second.Stderr(),
            "[!] Velmo HTTP server is already running: another instance is already running (PID " +
                std::to_string(first.pid()) + ")\n" + kLockHelp);
  EXPECT_EQ(ReadFile(inst.lock()), std::to_string(first.pid()));

  // A stdio-only server takes no lock; it uses the backend the first one runs.
  VelmoProcess third(inst, {"--transport", "stdio"}, VelmoProcess::Stdin::Pipe);
  third.WriteLine(kInitialize);
  auto line = third.ReadLine(90s);
  ASSERT_TRUE(line) << third.Stderr();
  EXPECT_NE(line->find("\"serverInfo\""), std::string::npos) << *line;
  third.CloseStdin();
  EXPECT_EQ(third.Wait(60s), 0);
  EXPECT_EQ(ReadFile(inst.lock()), std::to_string(first.pid()));
}

TEST(StartupTest, AMissingInterpreterShowsStartupFailedAndEndsWith1) {
  Installation inst(false);  // no virtual environment, so no interpreter
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  VelmoProcess velmo(inst, {});
  HttpReply failed;
  ASSERT_TRUE(WaitUntil(
      [&] {
        failed = HttpRequest(inst.http_port, "GET", "/ui/");
        return failed.body.find("Velmo - Startup Failed") != std::string::npos;
      },
      60s))
      << velmo.Stderr();
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.headers.count("retry-after"), 0u);
  EXPECT_NE(failed.body.find("Failed to auto-start Python service: "), std::string::npos)
      << failed.body;
  EXPECT_EQ(velmo.Wait(30s), 1);
  EXPECT_FALSE(fs::exists(inst.lock()));
  EXPECT_NE(inst.ServerLog().find("Failed to auto-start Python service"), std::string::npos);
}

TEST(StartupTest, ABackendThatDiesWhileStartingEndsTheStartWithItsLastErrors) {
  // At once, and after the start's own early-exit window (3 s), before it ever listens: both
  // end the start as soon as the backend has ended, never by the 2-minute budget.
  for (const char* delay : {"0", "4"}) {
    SCOPED_TRACE(std::string("dies after ") + delay + " s");
    Installation inst;
    inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
    // A module of the backend's that fails to import, put first on its search path.
    const fs::path broken = inst.root() / "broken";
    fs::create_directories(broken);
    std::ofstream(broken / "grpc.py")
        << "import time\ntime.sleep(" << delay
        << ")\nraise ImportError('velmo-test: grpc cannot be loaded')\n";
    const auto started = std::chrono::steady_clock::now();
    VelmoProcess velmo(inst, {}, VelmoProcess::Stdin::Null, "bin/velmo",
                       {"PYTHONPATH=" + broken.string()});
    EXPECT_EQ(velmo.Wait(60s), 1) << velmo.Stderr();
    std::printf("start with a backend dying after %s s ended after %.1f s\n", delay,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    const auto log = inst.ServerLog();
    // The reason is the backend's own last words, in the failure and its log record.
    const auto failure = log.find("Failed to auto-start Python service");
    ASSERT_NE(failure, std::string::npos) << log;
    EXPECT_NE(log.find("velmo-test: grpc cannot be loaded", failure), std::string::npos) << log;
    EXPECT_NE(log.find("Python service exited unexpectedly while starting"), std::string::npos);
    EXPECT_EQ(log.find("Python service started successfully"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not open in time"), std::string::npos) << log;
  }
}

TEST(StartupTest, AnHTTPPortAlreadyTakenEndsWith1AfterTheWholeStartup) {
  Installation inst;
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  // Another program holds the port.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(inst.http_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(holder, 4), 0);

  VelmoProcess velmo(inst, {});
  EXPECT_EQ(velmo.Wait(120s), 1) << velmo.Stderr();
  close(holder);
  const auto log = inst.ServerLog();
  auto ready = log.find("Python service is ready");
  auto failed = log.find("HTTP server error");
  ASSERT_NE(ready, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(ready, failed);
  EXPECT_NE(log.find("address already in use", failed), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(inst.lock()));
  // The backend it started is stopped on the way out.
  EXPECT_TRUE(WaitUntil([&] { return inst.ProcessesInside().empty(); }, 30s));
}

}  // namespace
}  // namespace velmo::testing
