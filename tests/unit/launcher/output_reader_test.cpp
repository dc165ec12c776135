#include "output_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::launcher {
namespace {

TEST(StripAnsi, RemovesEscapeSequencesUpToTheirLetter) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain line", "plain line"},
      {"\033[32mINFO\033[0m ready", "INFO ready"},
      {"\033[1;31mbold red\033[0m", "bold red"},
      // Cursor movement and other letters end a sequence too.
      {"a\033[2Kb\033[10Gc", "abc"},
      // An escape without a letter after it swallows the rest of the line.
      {"text\033[12", "text"},
      {"\033", ""},
      {"üñí\033[33mcödé\033[0m", "üñícödé"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripAnsi(c.in), c.out) << c.in;
}

struct Line {
  std::string text;
  bool cut;
  bool operator==(const Line&) const = default;
};

std::vector<Line> Split(const std::vector<std::string>& chunks, size_t limit) {
  std::vector<Line> lines;
  LineSplitter splitter(
      [&](std::string_view text, bool cut) {
        lines.push_back({std::string(text), cut});
      },
      limit);
  for (const auto& chunk : chunks) splitter.Feed(chunk);
  splitter.Finish();
  return lines;
}

TEST(LineSplitter, SplitsLinesAcrossChunksAndDropsLineEnds) {
  EXPECT_EQ(Split({"one\r\ntw", "o\n", "\nthree"}, 100),
            (std::vector<Line>{{"one", false}, {"two", false}, {"", false}, {"three", false}}));
  // A carriage return inside a line stays; only the one before the break goes.
  EXPECT_EQ(Split({"a\rb\r\n"}, 100), (std::vector<Line>{{"a\rb", false}}));
  EXPECT_TRUE(Split({""}, 100).empty());
}

TEST(LineSplitter, CutsAnOverlongLineAndReadsOn) {
  const std::string cut = std::string(8, 'x') + std::string(kCutMark);
  // The overlong line arrives in pieces; what follows it is read as usual.
  EXPECT_EQ(Split({"xxxxx", "xxxxxxxxxx", "xxx\nnext\n"}, 8),
            (std::vector<Line>{{cut, true}, {"next", false}}));
  // Exactly at the limit, also with a carriage return, is not cut.
  EXPECT_EQ(Split({"12345678\r\n12345678\n"}, 8),
            (std::vector<Line>{{"12345678", false}, {"12345678", false}}));
  // An overlong last line without a line break.
  EXPECT_EQ(Split({"123456789"}, 8),
            (std::vector<Line>{{"12345678" + std::string(kCutMark), true}}));
}

TEST(LineSplitter, CutNeverSplitsACharacter) {
  // "é" is two bytes: a limit that falls between them cuts before the character.
  auto lines = Split({"abcdeé and more\n"}, 6);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "abcde" + std::string(kCutMark));
}

TEST(StderrCapture, KeepsTheLastTwentyLines) {
  StderrCapture capture;
  for (int i = 1; i <= 25; ++i) capture.Add("line " + std::to_string(i));
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "line 6");
  EXPECT_EQ(lines.back(), "line 25");
}

}  // namespace
}  // namespace velmo::launcher
