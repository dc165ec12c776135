/*
 * Checks the in-memory log ring from three sides: the buffer's offsets, the functions that work
 * out a line's level and colour, and the writer that feeds the buffer from raw text or JSON
 * records. Text goes in through Append or a writer's Write and comes back through GetLines, whose
 * first argument is an absolute offset, not an index into what is still held. The tests share no
 * buffer, so each can rely on offsets starting at 0.
 */
#include "services/ring_buffer.h"

#include <gtest/gtest.h>

#include <regex>

namespace velmo::services {
namespace {

std::vector<int64_t> offsets(const std::vector<LogLine>& lines) {
  std::vector<int64_t> out;
  for (const auto& l : lines) out.push_back(l.Offset);
  return out;
}

std::vector<int64_t> range(int64_t from, int64_t to) {  // inclusive
  std::vector<int64_t> out;
  for (int64_t o = from; o <= to; ++o) out.push_back(o);
  return out;
}

TEST(RingBufferTest, OffsetsSurviveWrapAround) {
  RingBuffer buf;
  // The default buffer holds 1000 lines, so after 1500 appends offsets 0 to 499 are gone and 500
  // to 1499 remain.
  for (int i = 0; i < 1500; ++i) buf.Append("INFO", "line " + std::to_string(i));
  // The count covers lines appended, not lines held: it stays 1500 although only 1000 can be read.
  EXPECT_EQ(buf.GetCount(), 1500);

  auto oldest = buf.GetLines(0, 30);
  EXPECT_EQ(offsets(oldest), range(500, 529));
  EXPECT_EQ(oldest.front().Message, "line 500");
  EXPECT_EQ(offsets(buf.GetLines(1490, 30)), range(1490, 1499));
  EXPECT_EQ(buf.GetLines(1499, 5).at(0).Message, "line 1499");
  // A start below the oldest line moves up to it without using up the requested count: -7 with 2
  // gives 500 and 501.
  EXPECT_EQ(offsets(buf.GetLines(-7, 2)), range(500, 501));
  EXPECT_EQ(buf.GetLines(0, 5000).size(), 1000u);

  // 1500 is the offset the next line will get, so a reader that has caught up gets an empty list,
  // not an old line.
  EXPECT_TRUE(buf.GetLines(1500, 10).empty());
  EXPECT_TRUE(buf.GetLines(1600, 10).empty());
  EXPECT_TRUE(buf.GetLines(600, 0).empty());
  EXPECT_TRUE(buf.GetLines(600, -1).empty());
}

TEST(RingBufferTest, LinesCarryTimeLevelAndColour) {
  RingBuffer buf(4);
  buf.Append("WARN", "careful");
  auto lines = buf.GetLines(0, 10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0].Timestamp, std::regex(R"(\d\d:\d\d:\d\d)")))
      << lines[0].Timestamp;
  EXPECT_EQ(lines[0].Level, "WARN");
  EXPECT_EQ(lines[0].Message, "careful");
  EXPECT_EQ(lines[0].Color, "ansi-yellow");
  EXPECT_EQ(lines[0].Offset, 0);
}

TEST(RingBufferTest, ClearStartsOffsetsAgain) {
  RingBuffer buf(3);
  // Five lines in a buffer of three, so the clear is tried on a ring that has already wrapped.
  for (int i = 0; i < 5; ++i) buf.Append("INFO", "x");
  buf.Clear();
  EXPECT_EQ(buf.GetCount(), 0);
  EXPECT_TRUE(buf.GetLines(0, 10).empty());
  buf.Append("INFO", "again");
  // The braces make a list with the single element 0: the first line after a clear has offset 0,
  // not 5.
  EXPECT_EQ(offsets(buf.GetLines(0, 10)), std::vector<int64_t>{0});
}

TEST(RingBufferTest, ColourByExactLevel) {
  const std::pair<const char*, const char*> cases[] = {
      {"INFO", "ansi-green"}, {"WARN", "ansi-yellow"}, {"WARNING", "ansi-yellow"},
      {"DEBUG", "ansi-cyan"}, {"ERROR", "ansi-red"},   {"CRITICAL", "ansi-red"},
      {"FATAL", "ansi-gray"}, {"info", "ansi-gray"},   {"", "ansi-gray"},
  };
  for (auto [level, colour] : cases) EXPECT_EQ(colorForLevel(level), colour) << level;
}

TEST(LevelDetectionTest, LeftmostWholeLevelWordGivesLevelAndMessage) {
  struct Case {
    const char* line;
    const char* level;
    const char* message;
  };
  const Case cases[] = {
      {"2024-01-01 12:00:00 WRN disk almost full", "WARN", "disk almost full"},
      {"ERROR: failed", "ERROR", "failed"},
      {"started", "INFO", "started"},
      {"shutting down INFO", "INFO", "shutting down INFO"},
      {"  dbg :|> detail  ", "DEBUG", "detail"},
      {"dbg | > detail", "DEBUG", "> detail"},  // only the leading run goes
      {"inf ready", "INFO", "ready"},
      {"err boom", "ERROR", "boom"},
      {"FTL crash", "FATAL", "crash"},
      {"Fatal: gone", "FATAL", "gone"},
      {"INFORM the WARN_1 users", "INFO", "INFORM the WARN_1 users"},
      {"debug then error", "DEBUG", "then error"},
      {"   ", "INFO", ""},
      {R"({"level":"warn","service":"velmo","message":"slow"})", "WARN",
       R"(","service":"velmo","message":"slow"})"},
  };
  // Short forms come back as full names, WRN as WARN. The message is what follows the level word,
  // less one run of separators; with nothing after it, as in "shutting down INFO", the whole line
  // stays. INFORM and WARN_1 do not count, because a letter or underscore adjoins the level word.
  for (const auto& c : cases) {
    auto [level, message] = detectLevelAndMessage(c.line);
    EXPECT_EQ(level, c.level) << c.line;
    EXPECT_EQ(message, c.message) << c.line;
  }
}

TEST(RingBufferTest, LongLinesKeepTheirStartAndEnd) {
  RingBuffer buf(2);
  const std::string start = "Backup progress: 50% - ";
  const std::string end = " [job=0123abcd-0000-4000-8000-000000000001]";
  const std::string middle(1 << 20, 'm');
  buf.Append("INFO", start + middle + end);
  buf.Append("INFO", std::string(RingBuffer::kMaxLineBytes, 'k'));  // exactly the limit: whole

  auto lines = buf.GetLines(0, 10);
  ASSERT_EQ(lines.size(), 2u);
  const std::string& cut = lines[0].Message;
  // The slack of 64 bytes is for the notice that takes the place of the removed middle.
  EXPECT_LT(cut.size(), RingBuffer::kMaxLineBytes + 64);
  EXPECT_TRUE(cut.starts_with(start + "mmm")) << cut.substr(0, 40);
  EXPECT_TRUE(cut.ends_with("mmm" + end));
  EXPECT_NE(cut.find(" bytes cut]"), std::string::npos);
  EXPECT_EQ(lines[1].Message.size(), RingBuffer::kMaxLineBytes);
}

TEST(LogWriterTest, SplitsLinesStripsColoursAndSkipsEmptyPieces) {
  auto buf = std::make_shared<RingBuffer>();
  auto writer = NewLogWriter(buf);
  ASSERT_TRUE(writer->Write("a\n\nb\n"));
  ASSERT_TRUE(writer->Write("\x1b[31mERROR\x1b[0m: \x1b[1;33mred\x1b[0m\n\n"));
  ASSERT_TRUE(writer->Write("  \n"));

  // The first write gives "a" and "b", the second one line once its colour codes are gone, and the
  // third, blank but not empty, an INFO line with no message: four in all.
  auto lines = buf->GetLines(0, 10);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].Message, "a");
  EXPECT_EQ(lines[1].Message, "b");
  EXPECT_EQ(lines[2].Level, "ERROR");
  EXPECT_EQ(lines[2].Message, "red");
  EXPECT_EQ(lines[2].Color, "ansi-red");
  EXPECT_EQ(lines[3].Level, "INFO");
  EXPECT_EQ(lines[3].Message, "");
}

TEST(LogWriterTest, ReceivesTheServersRecordsAsExtraOutput) {
  auto buf = std::make_shared<RingBuffer>();
  logging::LogConfig cfg;
  cfg.folder = ::testing::TempDir() + "/ring_buffer_logs";
  cfg.console = false;
  cfg.json = false;
  cfg.level = "debug";
  auto logger = logging::Setup("velmo", &cfg, {NewLogWriter(buf)});
  ASSERT_TRUE(logger) << logger.error().message;
  logger->Warn().Str("addr", "127.0.0.1:1").Msg("Port busy");

  auto lines = buf->GetLines(0, 100);
  ASSERT_FALSE(lines.empty());
  // Only the newest line is checked, so anything logged during setup does not matter.
  const auto& last = lines.back();
  EXPECT_EQ(last.Level, "WARN");
  EXPECT_EQ(last.Message, "Port busy addr=127.0.0.1:1");
}

TEST(LogWriterTest, JsonRecordsShowTheirMessageAndFields) {
  struct Case {
    const char* line;
    const char* level;
    const char* message;
  } cases[] = {
      {R"({"level":"error","service":"velmo-go","error":"boom","time":"t","message":"Failed"})",
       "ERROR", "Failed error=boom"},
      {R"({"level":"info","n":3,"ok":true,"message":"Done"})", "INFO", "Done n=3 ok=true"},
      // Not a record: the plain rules.
      {R"({"level":"warn","text":"no message key"})", "WARN", R"(","text":"no message key"})"},
      {"{broken json WARN tail", "WARN", "tail"},
  };
  for (const auto& c : cases) {
    auto buf = std::make_shared<RingBuffer>();
    // No newline ends these texts, yet each becomes a line at once. In a record the message comes
    // first, then the remaining fields as key=value in their order; level, service and time are
    // left out of that list.
    ASSERT_TRUE(NewLogWriter(buf)->Write(c.line));
    auto lines = buf->GetLines(0, 10);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0].Level, c.level) << c.line;
    EXPECT_EQ(lines[0].Message, c.message) << c.line;
  }
}

}  // namespace
}  // namespace velmo::services
