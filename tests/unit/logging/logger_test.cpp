/*
 * Drives the logger from end to end: `Setup` gets a config for a temporary folder and a list of
 * extra outputs, records are written through the returned logger, and the files, outputs or
 * standard streams are read back and compared. `Setup` writes a "Logging initialized" record of
 * its own when info passes, so line counts are one higher than the records logged and a test's
 * first record has index 1. The threshold is shared by the whole process, so the test that varies
 * it puts it back.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "log_test_util.h"
#include "support/scoped_env.h"

using namespace std::chrono_literals;
using namespace velmo::logging;
using namespace velmo::logging::testing;

namespace {

// With the console off, records go only to the files and to the outputs a test passes in; the JSON
// file stays on by default.
LogConfig Quiet(const std::string& folder, std::string level = "info") {
  LogConfig config;
  config.folder = folder;
  config.level = std::move(level);
  config.console = false;
  return config;
}

// Parsed as `ordered_json` because the plain `json` type sorts its members, which would hide the
// order being checked.
std::vector<std::string> Keys(const std::string& json_line) {
  std::vector<std::string> keys;
  const auto record = nlohmann::ordered_json::parse(json_line);
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

}  // namespace

// A logger that never went through `Setup` must accept the whole chain of calls without an output;
// even an error record is disabled.
TEST(Logger, DefaultMadeLoggerDiscards) {
  Logger logger;
  EXPECT_FALSE(logger.Error().enabled());
  logger.Error().Str("a", "b").Msg("nowhere");
  logger.LogShutdown("x");
}

TEST(Logger, RecordFormsInEveryOutput) {
  TempDir dir;
  // Shared, so the test can still read the output after handing it to the logger.
  auto capture = std::make_shared<CaptureOutput>();
  auto config = Quiet(dir.path());
  auto logger = velmo::logging::Setup("velmo-go", &config, {capture});
  ASSERT_TRUE(logger.has_value()) << logger.error().what();

  // Added out of alphabetical order, with the error in the middle, so that the order kept in JSON
  // and the sorted order of the text form can be told apart.
  logger->Info()
      .Str("b", "x")
      .Err("boom")
      .Str("a", "y z")
      .Dur("d", 1500us)
      .Int("n", 3)
      .Msg("hello");
  // `Send` ends a record without a message, where `Msg` ends it with one.
  logger->Warn().Bool("ok", false).Send();

  auto json = Lines(ReadFile(dir.path() + "/velmo-go.json"));
  ASSERT_EQ(json.size(), 3u);  // "Logging initialized" first
  EXPECT_EQ(capture->lines().size(), 3u);
  // An extra output gets the same line as the JSON file, with the newline that `Lines` took off.
  EXPECT_EQ(capture->lines()[1], json[1] + "\n");

  // level, service, own fields in the order added (the error where it was attached), time, message.
  EXPECT_EQ(Keys(json[1]), (std::vector<std::string>{"level", "service", "b", "error", "a", "d",
                                                     "n", "time", "message"}));
  auto record = nlohmann::json::parse(json[1]);
  EXPECT_EQ(record["level"], "info");
  EXPECT_EQ(record["service"], "velmo-go");
  EXPECT_EQ(record["error"], "boom");
  // Durations are in milliseconds and keep their fraction: 1500us gives 1.5.
  EXPECT_DOUBLE_EQ(record["d"].get<double>(), 1.5);
  EXPECT_EQ(record["message"], "hello");
  EXPECT_TRUE(std::regex_match(record["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
  // A record without a message has no message member.
  EXPECT_EQ(Keys(json[2]), (std::vector<std::string>{"level", "service", "ok", "time"}));

  auto text = Lines(ReadFile(dir.path() + "/velmo-go.log"));
  ASSERT_EQ(text.size(), 3u);
  // In the text form the error comes first after the message and the other fields follow by name.
  // Only "y z" is quoted, because of its blank.
  EXPECT_TRUE(std::regex_match(
      text[1],
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INF hello error=boom a="y z" b=x d=1.5 n=3 service=velmo-go)")))
      << text[1];
  EXPECT_TRUE(std::regex_match(text[2], std::regex(R"(\S+ \S+ WRN ok=false service=velmo-go)")))
      << text[2];
  EXPECT_EQ(text[1].find('\033'), std::string::npos);

  // The first record reports the settings in force, between the service name and the time.
  auto init = nlohmann::json::parse(json[0]);
  EXPECT_EQ(init["message"], "Logging initialized");
  EXPECT_EQ(Keys(json[0]),
            (std::vector<std::string>{"level", "service", "log_dir", "log_level", "max_size_mb",
                                      "max_backups", "console", "json", "time", "message"}));
}

TEST(Logger, JsonOffLeavesOnlyTheTextFile) {
  TempDir dir;
  auto config = Quiet(dir.path());
  config.json = false;
  ASSERT_TRUE(velmo::logging::Setup("svc", &config, {}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/svc.json"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/svc.log"));
}

// Level names match in any case, and an unknown or empty name counts as info. "trace" lets debug
// through, and "disabled" holds back even errors.
TEST(Logger, ThresholdFromTheLevelName) {
  const struct {
    const char* name;
    bool debug_passes;
    bool info_passes;
    bool error_passes;
  } cases[] = {
      {"debug", true, true, true},  {"DEBUG", true, true, true},       {"trace", true, true, true},
      {"info", false, true, true},  {"verbose", false, true, true},    {"", false, true, true},
      {"Warn", false, false, true}, {"disabled", false, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto capture = std::make_shared<CaptureOutput>();
    auto config = Quiet(dir.path(), c.name);
    auto logger = velmo::logging::Setup("velmo-go", &config, {capture});
    ASSERT_TRUE(logger.has_value());
    // One where info passes, zero for "Warn" and "disabled"; subtracting it leaves only the three
    // records below.
    size_t base = capture->lines().size();  // the initialized record, when info passes
    logger->Debug().Msg("d");
    logger->Info().Msg("i");
    logger->Error().Msg("e");
    size_t written = capture->lines().size() - base;
    // The flags add up as 0 or 1: "info" expects 0 + 1 + 1 = 2 records.
    EXPECT_EQ(written, size_t{c.debug_passes} + c.info_passes + c.error_passes) << c.name;
    EXPECT_EQ(logger->Debug().enabled(), c.debug_passes) << c.name;
  }
  // The threshold outlives the loggers, and the last case left it at "disabled".
  SetThreshold(Level::Info);
}

// Standard output on the other end of a pseudo-terminal, as a console is: what is written
// there is read back from the terminal's own end, with no line-end translation.
class TerminalStdout {
 public:
  TerminalStdout() {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    primary_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The other end can be opened only after these calls. If one fails, `saved_` stays -1, so
    // stdout is left alone and `Restore` does nothing.
    if (primary_ < 0 || ::grantpt(primary_) != 0 || ::unlockpt(primary_) != 0) return;
    int secondary = ::open(::ptsname(primary_), O_RDWR | O_NOCTTY);
    // Raw mode stops the terminal from turning "\n" into "\r\n", which would spoil the comparison
    // of lines.
    termios raw{};
    ::tcgetattr(secondary, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(secondary, TCSANOW, &raw);
    // Earlier output still buffered must not end up in the terminal.
    fflush(nullptr);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(secondary, STDOUT_FILENO);
    ::close(secondary);
  }
  // Stdout is put back first; otherwise it would be left on a terminal whose reading end is
  // closed.
  ~TerminalStdout() {
    Restore();
    if (primary_ >= 0) ::close(primary_);
  }
  std::string Text() {
    Restore();
    std::string out;
    char buf[4096];
    pollfd ready{primary_, POLLIN, 0};
    // Reads until nothing arrives for 200ms or the poll reports no more input. A read that gives
    // zero or an error also ends it, as happens once the writing end is closed.
    while (::poll(&ready, 1, 200) > 0 && (ready.revents & POLLIN)) {
      ssize_t n = ::read(primary_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    // Sends buffered text to the terminal while stdout still leads there.
    fflush(nullptr);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int primary_ = -1;
  int saved_ = -1;
};

// The console gets the text form, coloured only where colour shows: on a terminal, unless
// NO_COLOR asks otherwise. Redirected to a file (make run > file) it is plain text.
TEST(Logger, ConsoleIsTextOnStdoutColouredOnlyOnATerminalWithoutNoColor) {
  struct Case {
    const char* name;
    bool console, terminal;
    const char* noColor;  // nullptr: not set
    bool coloured;
  };
  // An empty NO_COLOR counts as not set, so colour stays. With the console off nothing is printed,
  // even on a terminal.
  const Case cases[] = {
      {"a terminal", true, true, nullptr, true},
      {"a terminal, NO_COLOR empty", true, true, "", true},
      {"a terminal, NO_COLOR=1", true, true, "1", false},
      {"a file", true, false, nullptr, false},
      {"console off", false, true, nullptr, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmo::testing::ScopedEnv env;
    env.SetOrUnset("NO_COLOR", c.noColor);
    auto config = Quiet(dir.path());
    config.console = c.console;
    // Called only once stdout has been redirected, so that `Setup` already finds the terminal or
    // the file there. A failed ASSERT_TRUE leaves only the lambda, which therefore has to return
    // nothing.
    auto write = [&config] {
      auto logger = velmo::logging::Setup("velmo-go", &config, {});
      ASSERT_TRUE(logger.has_value());
      logger->Info().Err("bad").Str("k", "v").Msg("to the console");
    };
    std::string out;
    if (c.terminal) {
      TerminalStdout terminal;
      write();
      out = terminal.Text();
    } else {
      CaptureFd capture(STDOUT_FILENO, dir.path() + "/stdout");
      write();
      out = capture.Text();
    }
    if (!c.console) {
      EXPECT_EQ(out, "");
      continue;
    }
    auto lines = Lines(out);
    // The initialized record and the one from `write`. The log files in the shared folder keep
    // growing, but only the console's text is counted here.
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_EQ(lines[1].find("\033[") != std::string::npos, c.coloured) << lines[1];
    // Stripped of colour it is the text form.
    std::string plain = std::regex_replace(lines[1], std::regex("\033\\[[0-9;]*m"), "");
    EXPECT_TRUE(std::regex_match(
        plain, std::regex(R"(\S+ \S+ INF to the console error=bad k=v service=velmo-go)")))
        << plain;
  }
}

// The files are written before the outputs passed in, and those follow in their given order, so a
// failure in the first cuts off only `after`.
TEST(Logger, FailedOutputStopsTheChainAndIsReportedOnStderr) {
  TempDir dir;
  auto failing = std::make_shared<CaptureOutput>(/*fail=*/true);
  auto after = std::make_shared<CaptureOutput>();
  auto config = Quiet(dir.path());
  std::string err;
  {
    // Redirected before `Setup`, because the initialized record already fails and is reported too.
    CaptureFd capture(STDERR_FILENO, dir.path() + "/stderr");
    auto logger = velmo::logging::Setup("velmo-go", &config, {failing, after});
    // A failed write does not make `Setup` itself fail.
    ASSERT_TRUE(logger.has_value());
    logger->Info().Msg("one");
    logger->Info().Msg("two");
    err = capture.Text();
  }
  // All three records were tried, so an output is not dropped after its first failure.
  EXPECT_EQ(failing->lines().size(), 3u);
  EXPECT_TRUE(after->lines().empty());
  // One report for each failed record.
  EXPECT_EQ(Lines(err).size(), 3u);
  EXPECT_NE(err.find("disk on fire"), std::string::npos);
  // The outputs before the failing one still got every record.
  EXPECT_EQ(Lines(ReadFile(dir.path() + "/velmo-go.log")).size(), 3u);
}

TEST(Logger, FolderIsCreatedWithParentsOrSetupFails) {
  TempDir dir;
  auto nested = dir.path() + "/a/b/logs";
  auto config = Quiet(nested);
  ASSERT_TRUE(velmo::logging::Setup("velmo-go", &config, {}));
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The log folder is the owner's alone; the parents made on the way are not.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir.path() + "/a/b").c_str(), &st), 0);
  // The write bits of group and others depend on the umask, so they are left out on both sides:
  // 0775 under umask 002 and 0755 under 022 both compare as 0755.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
  EXPECT_TRUE(std::filesystem::exists(nested + "/velmo-go.log"));

  // A plain file where a parent folder is needed makes the creation fail even for root, whom
  // permissions would not stop.
  std::ofstream(dir.path() + "/plainfile") << "x";
  auto blocked = Quiet(dir.path() + "/plainfile/logs");
  auto failed = velmo::logging::Setup("velmo-go", &blocked, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().what().starts_with("failed to create log directory: "))
      << failed.error().what();
}

TEST(Logger, FixedFormRecords) {
  TempDir dir;
  auto capture = std::make_shared<CaptureOutput>();
  auto config = Quiet(dir.path());
  auto logger = velmo::logging::Setup("velmo-go", &config, {capture});
  ASSERT_TRUE(logger.has_value());
  // One field of each kind, to show that text, numbers, flags and lists reach the record with
  // their JSON types.
  logger->LogRequest(
      "search_api_docs", 12ms, true,
      {{"query", "x"}, {"limit", 5}, {"score", 0.5}, {"exact", true}, {"tags", {"a", "b"}}});
  logger->LogStartup({{"version", "v1"}, {"server_port", 3235}});
  logger->LogShutdown("Graceful shutdown completed");

  auto lines = capture->lines();
  // The initialized record, then one for each of the three calls.
  ASSERT_EQ(lines.size(), 4u);
  auto request = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(request["message"], "Tool request completed");
  EXPECT_EQ(request["type"], "request");
  EXPECT_EQ(request["tool"], "search_api_docs");
  EXPECT_EQ(request["duration_ms"], 12);
  EXPECT_EQ(request["success"], true);
  EXPECT_EQ(request["query"], "x");
  EXPECT_EQ(request["limit"], 5);
  // 0.5 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(request["score"], 0.5);
  EXPECT_EQ(request["tags"], nlohmann::json({"a", "b"}));
  auto request_keys = Keys(lines[1]);
  // The fixed fields come before the caller's own, so only the first six names are compared.
  EXPECT_EQ(
      std::vector<std::string>(request_keys.begin(), request_keys.begin() + 6),
      (std::vector<std::string>{"level", "service", "type", "tool", "duration_ms", "success"}));

  auto startup = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(startup["message"], "Service starting");
  EXPECT_EQ(startup["event"], "startup");
  EXPECT_EQ(startup["server_port"], 3235);

  auto shutdown = nlohmann::json::parse(lines[3]);
  EXPECT_EQ(shutdown["message"], "Service shutting down");
  EXPECT_EQ(shutdown["event"], "shutdown");
  EXPECT_EQ(shutdown["reason"], "Graceful shutdown completed");
}

TEST(Logger, OversizedTextsAreCutWithAMarkInEveryPlace) {
  TempDir dir;
  auto capture = std::make_shared<CaptureOutput>();
  auto config = Quiet(dir.path());
  auto logger = velmo::logging::Setup("velmo-go", &config, {capture});
  ASSERT_TRUE(logger.has_value());
  // 3 MB, with a two-byte character astride the cut.
  const std::string huge =
      std::string(kMaxValueBytes - 1, 'q') + "\xC3\xA9" + std::string(3 << 20, 'r');
  // The two-byte character starts at byte kMaxValueBytes - 1, so a cut at the limit would split
  // it. It is dropped whole, which leaves kMaxValueBytes - 1 bytes of valid UTF-8, followed by a
  // mark that gives the full original size.
  const std::string kept = std::string(kMaxValueBytes - 1, 'q') +
                           "…[cut: " + std::to_string(huge.size()) + " bytes in all]";
  // Texts inside a list are cut one by one, and the short one next to them stays whole.
  logger->LogRequest("search_api_docs", 1ms, true, {{"query", huge}, {"nested", {huge, "short"}}});
  logger->Error().Str("path", huge).Err(huge).Msg(huge);
  // Exactly at the limit: it must pass uncut and without a mark.
  logger->Info().Str("fits", std::string(kMaxValueBytes, 'f')).Msg("ok");

  auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 4u);
  auto request = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(request["query"], kept);
  EXPECT_EQ(request["nested"], nlohmann::json({kept, "short"}));
  auto error = nlohmann::json::parse(lines[2]);
  for (const char* key : {"path", "error", "message"}) EXPECT_EQ(error[key], kept) << key;
  // Three cut texts take about three times the limit, so the fourth is room for marks and fixed
  // fields.
  EXPECT_LT(lines[2].size(), 4 * kMaxValueBytes);
  EXPECT_EQ(nlohmann::json::parse(lines[3])["fits"], std::string(kMaxValueBytes, 'f'));
  // The files get the same cut records.
  EXPECT_LT(ReadFile(dir.path() + "/velmo-go.log").size(), 16 * kMaxValueBytes);
}

TEST(Logger, LinesOfConcurrentRecordsNeverInterleave) {
  TempDir dir;
  auto config = Quiet(dir.path());
  auto logger = velmo::logging::Setup("velmo-go", &config, {});
  ASSERT_TRUE(logger.has_value());
  const std::string payload(3000, 'x');
  {
    // A `jthread` joins when destroyed, so all writers are done at the end of this block, before
    // the files are read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      // `t` is copied because the loop changes it while the threads run; the rest outlives them
      // and is shared.
      writers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) logger->Info().Int("t", t).Str("p", payload).Msg("m");
      });
    }
  }
  auto json = Lines(ReadFile(dir.path() + "/velmo-go.json"));
  // Four threads with 200 records each, and the initialized record.
  ASSERT_EQ(json.size(), 801u);
  // Two records mixed in one line would no longer parse. Only the first 80 characters are shown on
  // failure, as each line holds 3000 and more.
  for (const auto& line : json) ASSERT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 80);
  auto text = Lines(ReadFile(dir.path() + "/velmo-go.log"));
  ASSERT_EQ(text.size(), 801u);
  const std::regex whole(R"(\S+ \S+ INF m p=x{3000} service=velmo-go t=[0-3])");
  // Starts at 1 because the initialized record has other fields.
  for (size_t i = 1; i < text.size(); ++i) ASSERT_TRUE(std::regex_match(text[i], whole)) << i;
}
