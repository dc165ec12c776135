#include "progress.h"

#include <gtest/gtest.h>

namespace velmo::launcher {
namespace {

TEST(ProgressBoard, ReplacedAsAWholeUntilAnErrorWhichStays) {
  ProgressBoard board;
  EXPECT_EQ(board.Read().phase, "Initializing...");
  board.Set(65, "Velmo started, connecting...", "starting");
  board.SetPhase("Service crashed", "error");
  // The readiness wait still ticks after a crash; its report must not hide the failure.
  board.Set(70, "Waiting for services...", "starting");
  board.SetPhase("Waiting for services...", "starting");
  const LauncherProgress now = board.Read();
  EXPECT_EQ(now.percent, 65);
  EXPECT_EQ(now.phase, "Service crashed");
  EXPECT_EQ(now.state, "error");
}

}  // namespace
}  // namespace velmo::launcher
