// velmo-launcher with the real bin/velmo and the backend stand-in.
#include <gtest/gtest.h>
#include <signal.h>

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

  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(30s), 0) << inst.LauncherLog();
  const std::string log = inst.LauncherLog();
  EXPECT_NE(log.find("All services stopped"), std::string::npos);
  EXPECT_EQ(log.find("Forcing processes"), std::string::npos) << log;
  EXPECT_NE(inst.ServerLog().find("Graceful shutdown completed"), std::string::npos);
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

}  // namespace
}  // namespace velmo::testing
