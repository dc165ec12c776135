#include "banner.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velmo::launcher {
namespace {

TEST(LauncherBanner, AClosedFrameOfEqualRows) {
  std::istringstream in(launcherBanner());
  std::vector<std::string> rows;
  std::string line;
  while (std::getline(in, line)) rows.push_back(line);
  // A line break before and after the frame.
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows.front(), "");
  EXPECT_EQ(rows.back(), "");
  std::vector<std::string> frame(rows.begin() + 1, rows.end() - 1);
  ASSERT_EQ(frame.size(), 13u);  // top, blank, six of the word, blank, two texts, blank, bottom
  for (const auto& row : frame) EXPECT_EQ(displayWidth(row), 60u) << row;
  EXPECT_TRUE(frame.front().starts_with("╔"));
  EXPECT_TRUE(frame.back().starts_with("╚"));
  EXPECT_NE(frame[9].find("Your Personal Knowledge Vault"), std::string::npos);
  EXPECT_NE(frame[10].find("Version 0.9.52"), std::string::npos);
}

}  // namespace
}  // namespace velmo::launcher
