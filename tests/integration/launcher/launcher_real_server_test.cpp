// velmo-launcher with the real bin/velmo and the backend stand-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "launcher/launcher_installation.h"
#include "support/processes.h"

namespace velmo::testing {
namespace {

// Lock files left behind that name a running process of another program (an id reused after
// a crash) block neither program. Ready means the server's web console answers; a terminate
// signal then stops the server as a person would: it logs its shutdown, stops its backend and
// releases its lock, and nothing had to be forced.
TEST(LauncherWithRealServer, StaleLocksBlockNothingAndAStopIsGraceful) {
  LauncherInstallation inst(LauncherInstallation::Server::Real);
  inst.WriteEnv({});
  pid_t unrelated = fork();
  if (unrelated == 0) {
    for (;;) pause();
  }
  std::ofstream(inst.launcherLock()) << unrelated;
  std::ofstream(inst.lock()) << unrelated;

  LauncherProcess launcher(inst);
  ASSERT_TRUE(LogHas(inst, "Launcher now monitoring velmo process...\n", 120s))
      << inst.LauncherLog();
  EXPECT_EQ(ReadFile(inst.launcherLock()), std::to_string(launcher.pid()));
  // The server and the backend it started both run inside the installation.
  EXPECT_GE(inst.ProcessesInside().size(), 3u);
  EXPECT_EQ(HttpRequest(inst.http_port, "GET", "/ui/").status, 200);

  // An error the backend logs while it runs (a restore of a backup that is not there) is no
  // reason to call the later stop anything but clean.
  auto init = HttpRequest(inst.http_port, "POST", "/mcp", kInitialize, kMCPHeaders);
  ASSERT_EQ(init.status, 200) << init.body;
  const auto headers = SessionHeaders(inst.http_port, init);
  const nlohmann::json restore = {
      {"jsonrpc", "2.0"},
      {"id", 2},
      {"method", "tools/call"},
      {"params",
       {{"name", "restore_backup"},
        {"arguments", {{"backup_path", (inst.root() / "no-such-backup").string()}}}}}};
  ASSERT_EQ(HttpRequest(inst.http_port, "POST", "/mcp", restore.dump(), headers).status, 200);
  ASSERT_TRUE(
      WaitUntil([&] { return inst.ServerLog().find("Python error") != std::string::npos; }, 30s))
      << inst.ServerLog();

  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(30s), 0) << inst.LauncherLog();
  const std::string log = inst.LauncherLog();
  EXPECT_NE(log.find("All services stopped"), std::string::npos);
  EXPECT_EQ(log.find("Forcing processes"), std::string::npos) << log;
  const std::string serverLog = inst.ServerLog();
  EXPECT_NE(serverLog.find("Graceful shutdown completed"), std::string::npos);
  EXPECT_NE(serverLog.find("Python service stopped gracefully"), std::string::npos) << serverLog;
  EXPECT_EQ(serverLog.find("exited with errors"), std::string::npos) << serverLog;
  EXPECT_EQ(serverLog.find("exited unexpectedly"), std::string::npos) << serverLog;
  EXPECT_NE(log.find("Graceful shutdown completed"), std::string::npos);  // its line came through
  EXPECT_FALSE(fs::exists(inst.lock()));
  EXPECT_FALSE(fs::exists(inst.launcherLock()));
  EXPECT_TRUE(inst.ProcessesInside().empty());
  EXPECT_FALSE(PortOpen(inst.http_port));
  EXPECT_FALSE(PortOpen(inst.grpc_port));
  EXPECT_TRUE(ProcessRuns(unrelated));

  // The log: no escape byte, and every server line once, as its tagged log line (the server
  // may itself log the same text twice in one second; that is two lines of its own).
  EXPECT_EQ(log.find('\033'), std::string::npos);
  std::set<std::string> serverLines;
  std::vector<std::string> untagged;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("[LAUNCHER] ")) {
      untagged.push_back(line);
      continue;
    }
    const std::string message = line.size() > 38 ? line.substr(38) : "";
    for (const char* tag : {"[VELMO-STDOUT] ", "[VELMO-STDERR] "}) {
      if (message.starts_with(tag)) serverLines.insert(message.substr(std::string(tag).size()));
    }
  }
  EXPECT_FALSE(serverLines.empty());
  for (const auto& line : untagged) {
    if (line.find_first_not_of("= ") == std::string::npos) continue;  // rules, blank lines
    EXPECT_EQ(serverLines.count(line), 0u) << "a server line again, untagged: " << line;
  }
  kill(unrelated, SIGKILL);
  waitpid(unrelated, nullptr, 0);
}

// Beside a server of the same folder that runs without a launcher (`make run`, by hand), a
// launcher says what a second launcher says and opens that server's console: no crash report,
// no second server, no session of its own in the log.
TEST(LauncherWithRealServer, BesideARunningServerOfItsFolderItOpensThatConsole) {
  LauncherInstallation inst(LauncherInstallation::Server::Real);
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  VelmoProcess server(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << server.Stderr();

  LauncherProcess launcher(inst);
  EXPECT_EQ(launcher.Wait(30s), 0);
  ASSERT_TRUE(launcher.OutputClosed(10s));
  EXPECT_NE(launcher.Stdout().find("Velmo is already running (PID " + std::to_string(server.pid()) +
                                   "): opening " + inst.ConsoleAddress() + "\n"),
            std::string::npos)
      << launcher.Stdout();
  EXPECT_EQ(launcher.Stdout().find("crashed"), std::string::npos) << launcher.Stdout();
  WaitUntil([&] { return !inst.BrowserOpens().empty(); }, 10s);
  EXPECT_EQ(inst.BrowserOpens(), (std::vector<std::string>{inst.ConsoleAddress()}));
  EXPECT_FALSE(fs::exists(inst.root() / "logs" / "velmo-launcher.log"));
  EXPECT_FALSE(fs::exists(inst.launcherLock()));
  // The running server goes on as it was.
  EXPECT_EQ(ReadFile(inst.lock()), std::to_string(server.pid()));
  EXPECT_EQ(HttpRequest(inst.http_port, "GET", "/ui/").status, 200);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(60s), 0) << server.Stderr();
}

}  // namespace
}  // namespace velmo::testing
