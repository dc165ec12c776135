#include "supervision.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "launcher_test_util.h"
#include "platform/process.h"
#include "support/net.h"

namespace velmo::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a child that has a child of its own, tracks it, asks for a stop and stays busy.
[[noreturn]] void StopWhileBusy(const fs::path& pidFile) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "sleep 60 & sleep 60"};
  options.env = platform::CurrentEnvironment();
  auto child = platform::Spawn(options);
  if (!child) _exit(3);
  const int pid = (*child)->Pid();
  trackChild(*child);
  testing::WriteText(pidFile, std::to_string(pid));
  std::thread([c = *child] { c->Wait(); }).detach();
  velmo::testing::WaitUntil([&] { return platform::ProcessTree(pid).size() == 3; }, 5s);
  requestStopFromPage();
  // The main task is busy elsewhere; the stop ends the process from its own task.
  std::this_thread::sleep_for(30s);
  _exit(4);
}

// Until the main task hands over, a stop acts on its own: it ends every tracked child with its
// tree, and the launcher with 0.
TEST(SupervisionDeathTest, AStopBeforeTheHandOverEndsTheChildrenAndTheLauncher) {
  testing::WorkingFolder folder;
  const auto pidFile = folder.path() / "child.pid";
  EXPECT_EXIT(StopWhileBusy(pidFile), ::testing::ExitedWithCode(0), "");
  const int pid = std::stoi(testing::ReadText(pidFile));
  EXPECT_TRUE(velmo::testing::WaitUntil(
      [&] { return platform::LiveProcessGroupMembers(pid).empty(); }, 5s));
}

}  // namespace
}  // namespace velmo::launcher
