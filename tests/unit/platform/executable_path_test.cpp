// The running program's path when its file was replaced on disk while it runs.
#include "platform/executable_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velmo::platform {
namespace {

TEST(ExecutablePath, AReplacedProgramIsNamedByItsPathWhenAProgramStandsThereAgain) {
  const auto self = ExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_TRUE(std::filesystem::exists(*self));
  EXPECT_EQ(ProgramPathFromLink(*self + " (deleted)"), *self);

  const auto gone = std::filesystem::path(::testing::TempDir()) / "velmo-no-such-program";
  EXPECT_EQ(ProgramPathFromLink(gone.string() + " (deleted)"), gone.string() + " (deleted)");
  EXPECT_EQ(ProgramPathFromLink("/opt/velmo/bin/velmo"), "/opt/velmo/bin/velmo");
}

}  // namespace
}  // namespace velmo::platform
