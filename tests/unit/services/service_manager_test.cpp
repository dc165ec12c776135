/*
 * Drives the service manager through its states without launching a process. The configuration
 * names an interpreter that does not exist and a port nobody listens on, so each start fails at
 * once and the state changes can be checked on their own. Pauses go through an injected sleeper,
 * which records their lengths and lets a test call back into the manager in the middle of a
 * restart; log records are read through a capturing logger. The other tests cover duration text,
 * the Qdrant settings taken from the environment and the handling of qdrant.pid.
 */
#include "services/service_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture_output.h"
#include "support/net.h"
#include "support/scoped_env.h"

namespace velmo::services {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FreePort;
using velmo::testing::ScopedEnv;
namespace fs = std::filesystem;

// A manager whose starts fail at once: no interpreter, and nothing listens on its port.
config::Config unstartable(const std::string& name) {
  config::Config cfg;
  cfg.RootDir = (fs::path(::testing::TempDir()) / ("manager_" + name)).string();
  // The folder is emptied first because names are used again, by a later run or by the next pass
  // of a loop, and a leftover qdrant.pid would change what a stop does.
  fs::remove_all(cfg.RootDir);
  fs::create_directories(cfg.RootDir);
  cfg.PythonVenvPath = "missing-venv";
  // A start takes over a backend that already listens on the port, so the port must be free for
  // the start to fail.
  cfg.PythonGRPCPort = FreePort();
  return cfg;
}

TEST(FormatDurationTest, HoursMinutesSeconds) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {3725s, "1h 2m 5s"}, {3600s, "1h 0m 0s"}, {65s, "1m 5s"},        {59s, "59s"},
      {0s, "0s"},          {1999ms, "1s"},      {90000s, "25h 0m 0s"},
  };
  // Fractions are cut, not rounded (1999 ms is 1s), and hours do not turn into days (90000 s is
  // 25h). Leading zero units are dropped, but zeros after the first unit stay, as in "1h 0m 0s".
  for (auto [d, text] : cases) EXPECT_EQ(formatDuration(d), text) << text;
}

TEST(QdrantSettingsTest, SharedFlagFromEitherVariable) {
  struct Case {
    const char* primary;
    const char* fallback;
    bool shared;
  };
  const Case cases[] = {
      {"Yes", nullptr, true},  {" true ", nullptr, true}, {"ON", nullptr, true},
      {"1", "off", true},      {"", "on", true},          {"  ", "1", true},
      {"2", nullptr, false},   {"no", "on", false},       {nullptr, nullptr, false},
      {nullptr, "TRUE", true}, {"false", nullptr, false},
  };
  // The first variable decides whenever it holds more than blanks: "no" beats a fallback of "on",
  // while "" and "  " let the fallback speak. Case and surrounding blanks are ignored, and values
  // outside the accepted words, such as "2", mean not shared.
  for (const auto& c : cases) {
    ScopedEnv env;
    env.SetOrUnset("DATA_DOCUMENTS_QDRANT_SHARED", c.primary);
    env.SetOrUnset("QDRANT_SHARED", c.fallback);
    // A null entry means the variable is unset; it is replaced here because a null char pointer
    // must not be streamed.
    EXPECT_EQ(isQdrantShared(), c.shared)
        << (c.primary ? c.primary : "(unset)") << " / " << (c.fallback ? c.fallback : "(unset)");
  }
}

TEST(QdrantSettingsTest, HttpPort) {
  const std::pair<const char*, int> cases[] = {
      {nullptr, 6333}, {"7000", 7000}, {" 7001 ", 7001}, {"0", 6333},
      {"-5", 6333},    {"70x", 6333},  {"", 6333},
  };
  // Blanks around the number are accepted, but the whole value must be a positive number: "70x"
  // gives the default 6333, not 70.
  for (auto [value, port] : cases) {
    ScopedEnv env;
    env.SetOrUnset("QDRANT_HTTP_PORT", value);
    EXPECT_EQ(getQdrantHTTPPort(), port) << (value ? value : "(unset)");
  }
}

TEST(ServiceManagerTest, StartsStoppedAndLogsAreSelectedByExactName) {
  auto go = std::make_shared<RingBuffer>();
  auto py = std::make_shared<RingBuffer>();
  ServiceManager m(unstartable("names"), go, py);
  auto st = m.GetPythonStatus();
  EXPECT_EQ(st.Name, "Python Service");
  EXPECT_EQ(st.Status, "stopped");
  // A service that is not running has an empty uptime, not "0s".
  EXPECT_EQ(st.Uptime, "");

  go->Append("INFO", "server line");
  py->Append("WARN", "backend 1");
  py->Append("WARN", "backend 2");
  EXPECT_EQ(m.GetLogCount("go"), 1);
  EXPECT_EQ(m.GetLogCount("python"), 2);
  // Names match by exact case. An unknown name is no error: it counts 0 lines and lists none.
  EXPECT_EQ(m.GetLogCount("Python"), 0);
  // The second argument is an offset in that service's own buffer, so 1 skips "backend 1".
  EXPECT_EQ(m.GetLogs("python", 1, 10).at(0).Message, "backend 2");
  EXPECT_EQ(m.GetLogs("go", 0, 10).at(0).Message, "server line");
  EXPECT_TRUE(m.GetLogs("Python", 0, 10).empty());
  EXPECT_TRUE(m.GetLogs("", 0, 10).empty());
}

TEST(ServiceManagerTest, FailedSpawnLeavesFailedWithTheReason) {
  ServiceManager m(unstartable("spawnfail"), nullptr, nullptr);
  auto st = m.StartPythonService();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("Python executable not found: "), std::string::npos);
  auto status = m.GetPythonStatus();
  EXPECT_EQ(status.Status, "failed");
  // The status keeps the very text the caller got, so the page and the caller name the same
  // reason.
  EXPECT_EQ(status.LastError, st.error().message);
  EXPECT_EQ(status.Uptime, "");

  // A failed service may be started again (and fails again).
  EXPECT_FALSE(m.StartPythonService());
}

TEST(ServiceManagerTest, UpdateStatusOnlyWhileStartingRunningOrFailed) {
  std::shared_ptr<testing::CaptureOutput> capture;
  auto logger = testing::CapturingLogger(capture);

  ServiceManager m(unstartable("update"), nullptr, nullptr);
  m.SetLogger(logger);
  // Nothing has been started yet, so a health report must not turn "stopped" into "running".
  m.UpdateStatus("running", "");
  EXPECT_EQ(m.GetPythonStatus().Status, "stopped");

  ASSERT_FALSE(m.StartPythonService());  // -> failed
  m.UpdateStatus("running", "");
  EXPECT_EQ(m.GetPythonStatus().Status, "running");
  m.UpdateStatus("failed", "Health check failed: x");
  EXPECT_EQ(m.GetPythonStatus().Status, "failed");
  EXPECT_EQ(m.GetPythonStatus().LastError, "Health check failed: x");

  // While a restart is under way the health monitor must not override it, neither while the
  // restart begins nor in its pause after the stop.
  std::string seenRestarting;
  // This hook and the sleeper below call into the manager from inside RestartPythonService. The
  // manager must therefore not hold a non-recursive lock while it logs or sleeps, or the test
  // would hang.
  capture->OnRecord([&](const nlohmann::json& r) {
    if (r.value("message", "") != "Restarting Python service") return;
    m.UpdateStatus("running", "");
    seenRestarting = m.GetPythonStatus().Status;
  });
  std::string seenInPause;
  m.SetSleeperForTesting([&](std::chrono::nanoseconds) {
    m.UpdateStatus("running", "");
    seenInPause = m.GetPythonStatus().Status;
  });
  ASSERT_FALSE(m.RestartPythonService());
  // The hook is removed before the stop below, so that later records no longer reach into the
  // manager or the local string.
  capture->OnRecord(nullptr);
  EXPECT_EQ(seenRestarting, "restarting");
  EXPECT_EQ(seenInPause, "stopped");

  ASSERT_TRUE(m.StopPythonService());
  m.UpdateStatus("failed", "late check");
  EXPECT_EQ(m.GetPythonStatus().Status, "stopped");
  // A refused update leaves the error text alone as well, not just the state.
  EXPECT_NE(m.GetPythonStatus().LastError, "late check");
}

TEST(ServiceManagerTest, AutoRestartBudgetAndBackoffs) {
  std::shared_ptr<testing::CaptureOutput> capture;
  auto logger = testing::CapturingLogger(capture);
  ServiceManager m(unstartable("budget"), nullptr, nullptr);
  m.SetLogger(logger);
  std::vector<std::chrono::nanoseconds> pauses;
  // Starts as true, so that finding false later proves the nested request was made and refused.
  bool nestedAnswer = true;
  m.SetSleeperForTesting([&](std::chrono::nanoseconds d) {
    pauses.push_back(d);
    // A second request while one is under way is refused at once.
    if (pauses.size() == 1) nestedAnswer = m.AttemptAutoRestart();
  });

  // Every restart fails (no interpreter) and still counts against the budget of 3.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(m.AttemptAutoRestart());
  EXPECT_FALSE(nestedAnswer);
  EXPECT_EQ(capture->WithMessage("Auto-restart skipped: restart already in progress").size(), 1u);
  // Each attempt sleeps twice: its growing back-off of 5, 15 or 30 seconds, then the restart's own
  // 1 second pause after the stop. The refused nested request adds no entry.
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{5s, 1s, 15s, 1s, 30s, 1s}));
  EXPECT_EQ(m.GetPythonStatus().RestartCount, 3);
  EXPECT_TRUE(m.RestartsExhausted());
  EXPECT_EQ(capture->WithMessage("Auto-restart failed").size(), 3u);

  pauses.clear();
  EXPECT_FALSE(m.AttemptAutoRestart());
  // The budget is checked before the back-off, so a refused request costs no waiting.
  EXPECT_TRUE(pauses.empty());
  auto exceeded = capture->WithMessage("Max auto-restarts exceeded");
  ASSERT_EQ(exceeded.size(), 1u);
  EXPECT_EQ(exceeded[0]["restart_count"], 3);
  EXPECT_EQ(exceeded[0]["max_restarts"], 3);

  // A healthy check gives the budget back, starting with the shortest pause again.
  m.ResetRestartCount();
  EXPECT_FALSE(m.RestartsExhausted());
  EXPECT_FALSE(m.AttemptAutoRestart());
  // The list was cleared above and the refused request added nothing, so the first entry belongs
  // to the attempt after the reset.
  EXPECT_EQ(pauses.front(), 5s);
  auto attempts = capture->WithMessage("Attempting auto-restart of Python service");
  ASSERT_FALSE(attempts.empty());
  EXPECT_EQ(attempts.back()["attempt"], 1);
  EXPECT_EQ(attempts.back()["max"], 3);
}

TEST(ServiceManagerTest, ZeroRestartsAllowedRefusesEveryRequest) {
  auto cfg = unstartable("zero");
  cfg.PythonMaxAutoRestarts = 0;
  ServiceManager m(cfg, nullptr, nullptr);
  bool slept = false;
  m.SetSleeperForTesting([&](std::chrono::nanoseconds) { slept = true; });
  // With a budget of 0 even the first request is refused, before any pause and without leaving
  // "stopped".
  EXPECT_FALSE(m.AttemptAutoRestart());
  EXPECT_FALSE(slept);
  EXPECT_EQ(m.GetPythonStatus().Status, "stopped");
}

TEST(ServiceManagerTest, StopWithoutAProcessLeavesQdrantAlone) {
  auto cfg = unstartable("stop_noprocess");
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the manager is built.
  std::ofstream(fs::path(cfg.RootDir) / "qdrant.pid") << "12345\n";
  ServiceManager m(cfg, nullptr, nullptr);
  ASSERT_TRUE(m.StopPythonService());
  EXPECT_EQ(m.GetPythonStatus().Status, "stopped");
  EXPECT_TRUE(fs::exists(fs::path(cfg.RootDir) / "qdrant.pid"));
}

TEST(QdrantStopTest, FilesThatCannotNameThisRunsQdrantAreRemovedWithoutSignalling) {
  std::shared_ptr<testing::CaptureOutput> capture;
  auto logger = testing::CapturingLogger(capture);
  ScopedEnv env;
  // Both variables are cleared because a shared setting from the surrounding environment would
  // make the stop skip the file.
  env.Unset("DATA_DOCUMENTS_QDRANT_SHARED");
  env.Unset("QDRANT_SHARED");
  struct Case {
    const char* content;
    const char* warning;  // nullptr: nothing logged, file stays (no file case handled below)
  };
  // Without any start in this process every parseable file is stale.
  const Case cases[] = {
      {"abc", "Removing qdrant.pid: unparseable content"},
      {"", "Removing qdrant.pid: unparseable content"},
      {" 1 \n", "Stale qdrant.pid from a previous session — removing without signalling process"},
      {"+1", "Stale qdrant.pid from a previous session — removing without signalling process"},
  };
  // Blanks and a plus sign do not make the content unreadable: " 1 \n" and "+1" are taken as
  // process numbers and get the stale warning, while "abc" and "" are unparseable.
  for (const auto& c : cases) {
    auto cfg = unstartable("qdrant_stale");
    fs::path pidFile = fs::path(cfg.RootDir) / "qdrant.pid";
    std::ofstream(pidFile) << c.content;
    ServiceManager m(cfg, nullptr, nullptr);
    m.SetLogger(logger);
    // The capture outlives the passes and two cases log the same text, so only the increase over
    // this count is checked.
    size_t before = capture->WithMessage(c.warning).size();
    EXPECT_TRUE(m.StopQdrantService()) << c.content;
    EXPECT_FALSE(fs::exists(pidFile)) << c.content;
    EXPECT_EQ(capture->WithMessage(c.warning).size(), before + 1) << c.content;
  }

  auto cfg = unstartable("qdrant_none");
  ServiceManager m(cfg, nullptr, nullptr);
  // With no file there is nothing to stop, and that counts as success.
  EXPECT_TRUE(m.StopQdrantService());

  // Shared: the file is not even looked at.
  env.Set("DATA_DOCUMENTS_QDRANT_SHARED", "Yes");
  // When not shared, this content would be removed as unparseable, so its survival shows that the
  // flag is checked first.
  std::ofstream(fs::path(cfg.RootDir) / "qdrant.pid") << "abc";
  EXPECT_TRUE(m.StopQdrantService());
  EXPECT_TRUE(fs::exists(fs::path(cfg.RootDir) / "qdrant.pid"));
}

}  // namespace
}  // namespace velmo::services
