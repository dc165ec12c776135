/*
 * Checks the hex helpers and the path helpers with literal inputs and results. The path results
 * follow from the text alone, and no folder is created for them.
 */
#include <gtest/gtest.h>

#include <array>

#include "base/hex.h"
#include "base/path.h"

using namespace velmo::base;

TEST(Hex, RoundTripsLowerCaseAndReadsUpperCase) {
  const std::array<uint8_t, 5> bytes{0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(HexEncode(bytes), "000fa5ff10");
  EXPECT_EQ(HexDecode("000FA5ff10"), std::vector<uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(HexDecode(""), std::vector<uint8_t>{});
}

// "abc" has good digits but an odd length, while "0x00" has an even length and fails on the x: a
// prefix is not skipped.
TEST(Hex, RefusesOddLengthAndForeignCharacters) {
  for (const char* text : {"abc", "zz", "0g", " 0a", "0x00"})
    EXPECT_EQ(HexDecode(text), std::nullopt) << text;
}

// A ".." at the root is dropped, but one that leads a relative path has nothing to cancel and
// stays. In "./a/b/../../.." two of them cancel b and a, and the third remains as "..".
TEST(Path, CleanIsLexical) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {".", "."},         {"/", "/"},
      {"//a//b/", "/a/b"}, {"a/./b/.", "a/b"}, {"a/b/../c", "a/c"},
      {"/..", "/"},        {"/../a", "/a"},    {"../../a", "../../a"},
      {"a/../..", ".."},   {"a/..", "."},      {"./a/b/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Path, JoinCleansAndAbsoluteIsALeadingSlash) {
  EXPECT_EQ(JoinPath("/root/app", "data/resources"), "/root/app/data/resources");
  EXPECT_EQ(JoinPath("/root/app/", "./x/../.venv"), "/root/app/.venv");
  // The first ".." cancels "root" and the second is left over, so a join can lead out of its base.
  EXPECT_EQ(JoinPath("root", "../../y"), "../y");
  EXPECT_EQ(JoinPath("/a", ""), "/a");
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_FALSE(IsAbsolutePath("x/y"));
  EXPECT_FALSE(IsAbsolutePath(""));
}
