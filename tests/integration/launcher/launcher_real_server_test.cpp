// velmo-launcher with the real bin/velmo and the backend stand-in.
#include <gtest/gtest.h>
#include <signal.h>

#include "launcher/launcher_installation.h"

namespace velmo::testing {
namespace {

// Ready means the server's web console answers; the stop must take the backend with it.
TEST(LauncherWithRealServer, ReachesReadyAndItsStopLeavesNothingBehind) {
  LauncherInstallation inst(LauncherInstallation::Server::Real);
  inst.WriteEnv({});
  LauncherProcess launcher(inst);
  ASSERT_TRUE(LogHas(inst, "Launcher now monitoring velmo process...\n", 120s))
      << inst.LauncherLog();
  // The server and the backend it started both run inside the installation.
  EXPECT_GE(inst.ProcessesInside().size(), 3u);
  EXPECT_EQ(HttpRequest(inst.http_port, "GET", "/ui/").status, 200);

  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(30s), 0) << inst.LauncherLog();
  EXPECT_NE(inst.LauncherLog().find("All services stopped"), std::string::npos);
  EXPECT_TRUE(inst.ProcessesInside().empty());
  EXPECT_FALSE(PortOpen(inst.http_port));
  EXPECT_FALSE(PortOpen(inst.grpc_port));
}

}  // namespace
}  // namespace velmo::testing
