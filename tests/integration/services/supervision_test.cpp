// The service manager, process layer and health monitor against real backend processes: a small
// fake backend (fake_backend.py, run by the Debian interpreter) that serves HealthCheck and can
// exit early, spawn a vector-database stand-in or ignore the stop request.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "services/health_monitor.h"
#include "services/service_manager.h"
#include "support/net.h"
#include "support/other_user.h"
#include "support/scoped_env.h"
#include "unit/services/capture_output.h"

namespace velmo::services {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FreePort;
using velmo::testing::ListenLoopback;
using velmo::testing::WaitUntil;
namespace fs = std::filesystem;

const fs::path kFake = fs::path(VELMO_SOURCE_DIR) / "tests/integration/services/fake_backend.py";

// A plain listening socket: "some other program" on a port.
class Listener {
 public:
  explicit Listener(int port) : fd_(ListenLoopback(port)) {}
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string readText(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int readPid(const fs::path& p) {
  try {
    return std::stoi(readText(p));
  } catch (...) {
    return 0;
  }
}

void setMtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// A process whose command line names (or does not name) the vector database.
std::shared_ptr<platform::Process> sleeper(const std::string& tag) {
  platform::SpawnOptions o;
  o.program = "/usr/bin/python3";
  o.args = {"-c", "import time; time.sleep(60)", tag};
  o.env = platform::CurrentEnvironment();
  o.pipeStdout = o.pipeStderr = false;
  auto p = platform::Spawn(o);
  if (!p) return nullptr;
  // The command line shows in /proc only once the new program is set up, a moment after the
  // spawn returns.
  fs::path cmdline = fs::path("/proc") / std::to_string((*p)->Pid()) / "cmdline";
  WaitUntil([&] { return readText(cmdline).find(tag) != std::string::npos; }, 10s);
  return *p;
}

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("supervision_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / ".venv/bin");
    fs::create_symlink("/usr/bin/python3", root_ / ".venv/bin/python");
    port_ = FreePort();
    cfg_.RootDir = root_.string();
    cfg_.PythonVenvPath = ".venv";
    cfg_.PythonServicePath = kFake.string();
    cfg_.PythonGRPCPort = port_;
    env_.Set("PYTHON_GRPC_PORT", std::to_string(port_));
    env_.Set("FAKE_PID_FILE", (root_ / "backend.pid").string());
    env_.Set("QDRANT_HTTP_PORT", std::to_string(FreePort()));
    logger_ = testing::CapturingLogger(capture_);
  }

  void TearDown() override {
    stopMonitor();
    manager_.reset();
  }

  // Made on first use, by whichever thread of a test comes first.
  ServiceManager& manager() {
    std::lock_guard lock(managerMu_);
    if (!manager_) {
      manager_ = std::make_unique<ServiceManager>(cfg_, nullptr, nullptr);
      manager_->SetLogger(logger_);
    }
    return *manager_;
  }

  // The client, wired to the manager as the server wires it, and the health monitor.
  void startMonitor(std::chrono::nanoseconds interval = 1s) {
    auto client = pythonclient::Client::Dial(nullptr, "127.0.0.1:" + std::to_string(port_), 2s,
                                             [this] { return manager().ExpectedBackend(); });
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    client_->SetLinkHandler([this](const pythonclient::LinkState& link) {
      if (link.phase == pythonclient::LinkPhase::Verified) manager().BackendAnswered();
    });
    manager().SetBackendChangeHandler([c = client_.get()] { c->BackendMayHaveChanged(); });
    monitorCtx_ = base::Context::WithCancel(nullptr);
    HealthMonitorSettings s;
    s.interval = interval;
    s.failThreshold = 2;
    s.afterRestartPause = 1s;
    monitor_ = std::jthread(
        [this, s] { runHealthMonitor(monitorCtx_, *client_, nullptr, logger_, *manager_, s); });
  }

  void stopMonitor() {
    if (monitorCtx_) monitorCtx_->Cancel();
    if (monitor_.joinable()) monitor_.join();
    if (manager_) manager_->SetBackendChangeHandler(nullptr);
    if (client_) client_->SetLinkHandler(nullptr);
  }

  bool answersNow() { return client_->HealthCheck(nullptr, velmo::v1::EmptyRequest()).has_value(); }

  std::string status() { return manager().GetPythonStatus().Status; }

  // Waits until a backend other than `gone` answers, and says how long that took since `killed`.
  void expectBackAfterKill(int gone, std::chrono::steady_clock::time_point killed,
                           const char* what) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          const int now = readPid(root_ / "backend.pid");
          return now > 0 && now != gone && answersNow();
        },
        60s))
        << status() << " " << manager().GetPythonStatus().LastError;
    std::printf("%s answering again after %.1f s\n", what,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    EXPECT_EQ(status(), "running");
  }

  // The automatic restarts so far were `attempts` in all, the last one for an exit after the
  // given back-off, none of them waiting for failed health checks.
  void expectRestartsForExits(size_t attempts, int backoffMs) {
    auto logged = capture_->WithMessage("Attempting auto-restart of Python service");
    ASSERT_EQ(logged.size(), attempts);
    EXPECT_EQ(logged.back()["attempt"], attempts);
    EXPECT_EQ(logged.back()["backoff"], backoffMs);
    EXPECT_EQ(logged.back()["cause"], "exit");
    EXPECT_TRUE(capture_->WithMessage("Health check failed").empty());
  }

  fs::path root_;
  int port_ = 0;
  config::Config cfg_;
  std::shared_ptr<testing::CaptureOutput> capture_;
  logging::Logger logger_;
  std::mutex managerMu_;
  std::unique_ptr<ServiceManager> manager_;
  std::unique_ptr<pythonclient::Client> client_;
  base::Context::Ptr monitorCtx_;
  std::jthread monitor_;
  velmo::testing::ScopedEnv env_;  // put back once the fixture is gone
};

TEST_F(SupervisionTest, StartingBecomesRunningAfterAHealthyCheck) {
  env_.Set("FAKE_DEGRADED", "1");
  base::Status first;
  std::jthread starter([&] { first = manager().StartPythonService(); });
  ASSERT_TRUE(WaitUntil([&] { return status() == "starting"; }, 10s))
      << status() << " " << manager().GetPythonStatus().LastError;
  // A second start while the first is in its early-exit window is refused.
  auto second = manager().StartPythonService();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Python service is already starting");
  starter.join();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(status(), "starting");  // only the health monitor declares it running
  EXPECT_FALSE(manager().GetPythonStatus().Uptime.empty());

  startMonitor();
  ASSERT_TRUE(WaitUntil([&] { return status() == "running"; }, 30s)) << status();
  EXPECT_EQ(manager().GetPythonStatus().LastError, "");
  EXPECT_FALSE(capture_
                   ->WithMessage("Python service is running but in degraded state (a component "
                                 "may be unavailable)")
                   .empty());

  // The backend's output lands in the "python" buffer with the levels of its tags.
  auto lines = manager().GetLogs("python", 0, 100);
  auto find = [&](const std::string& text) -> const LogLine* {
    for (const auto& l : lines) {
      if (l.Message == text) return &l;
    }
    return nullptr;
  };
  ASSERT_TRUE(find("[INFO] fake backend listening"));
  EXPECT_EQ(find("[INFO] fake backend listening")->Level, "INFO");
  ASSERT_TRUE(find("[WARNING] fake backend warning line"));
  EXPECT_EQ(find("[WARNING] fake backend warning line")->Level, "WARN");

  stopMonitor();
  ASSERT_TRUE(manager().StopPythonService());
  EXPECT_EQ(status(), "stopped");
  EXPECT_EQ(manager().GetPythonStatus().Uptime, "");
}

TEST_F(SupervisionTest, RealBackendStartsWithTheDataKeyAndAnswers) {
  cfg_.PythonServicePath =
      (fs::path(VELMO_SOURCE_DIR) / "python_service/velmo_service.py").string();
  manager().SetEncryptionKey(std::vector<uint8_t>(32, 0x5a));
  ASSERT_TRUE(manager().StartPythonService()) << manager().GetPythonStatus().LastError;
  startMonitor();
  ASSERT_TRUE(WaitUntil([&] { return status() == "running"; }, 60s))
      << status() << " " << manager().GetPythonStatus().LastError;
  auto reply = client_->HealthCheck(nullptr, velmo::v1::EmptyRequest());
  ASSERT_TRUE(reply) << pythonclient::StatusText(reply.error());
  stopMonitor();
  ASSERT_TRUE(manager().StopPythonService());
  EXPECT_EQ(status(), "stopped");
  // The backend kept its data under the working folder the manager gave it, and took the key.
  EXPECT_TRUE(fs::exists(root_ / "data"));
  for (const auto& line : manager().GetLogs("python", 0, 1000)) {
    EXPECT_EQ(line.Message.find("VELMO_ENCRYPTION_KEY"), std::string::npos) << line.Message;
  }
}

TEST_F(SupervisionTest, RealBackendWaitingForItsKnowledgeBaseSaysWhomWhileStarting) {
  // Another backend, still stopping, holds the knowledge base: the new one waits, and the status
  // says why it does not answer yet until the holder has let go.
  cfg_.PythonServicePath =
      (fs::path(VELMO_SOURCE_DIR) / "python_service/velmo_service.py").string();
  fs::create_directories(root_ / "data");
  int held =
      ::open((root_ / "data/velmo-backend.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::write(held, "4242\n", 5), 5);
  ASSERT_TRUE(manager().StartPythonService()) << manager().GetPythonStatus().LastError;
  ASSERT_TRUE(WaitUntil([&] { return !manager().GetPythonStatus().LastError.empty(); }, 30s));
  auto waiting = manager().GetPythonStatus();
  EXPECT_EQ(waiting.Status, "starting");
  EXPECT_EQ(waiting.LastError.rfind("Waiting for the knowledge base ", 0), 0) << waiting.LastError;
  EXPECT_NE(waiting.LastError.find("held by another backend (pid 4242)"), std::string::npos)
      << waiting.LastError;
  // The health checks that fail meanwhile do not hide the reason.
  manager().UpdateStatus("failed", "Health check failed: connection refused");
  EXPECT_EQ(manager().GetPythonStatus().LastError, waiting.LastError);

  ::close(held);
  startMonitor();
  ASSERT_TRUE(WaitUntil([&] { return status() == "running"; }, 60s))
      << status() << " " << manager().GetPythonStatus().LastError;
  EXPECT_EQ(manager().GetPythonStatus().LastError, "");
  stopMonitor();
  ASSERT_TRUE(manager().StopPythonService());
}

TEST_F(SupervisionTest, BackendExitingWithinThreeSecondsFailsTheStart) {
  struct Case {
    const char* code;
    const char* error;
  };
  // Why it ended is in what it wrote last about its faults, shown as the reason.
  const std::string said =
      "; its last error output:\n[WARNING] fake backend warning line\n[ERROR] fake "
      "backend exiting early";
  const Case cases[] = {
      {"3", "Python service crashed on startup: Process crashed: exit status 3"},
      {"0", "Python service crashed on startup: Process exited unexpectedly"},
  };
  env_.Set("FAKE_EXIT_AFTER", "0.3");
  for (const auto& c : cases) {
    env_.Set("FAKE_EXIT_CODE", c.code);
    auto st = manager().StartPythonService();
    ASSERT_FALSE(st) << c.code;
    EXPECT_EQ(st.error().message, c.error + said);
    EXPECT_EQ(status(), "failed");
    EXPECT_EQ(manager().GetPythonStatus().LastError, std::string(c.error).substr(35) + said);
    auto ended = capture_->WithMessage("Python service exited unexpectedly while starting");
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back()["last_errors"],
              "[WARNING] fake backend warning line\n[ERROR] fake backend exiting early");
  }
  EXPECT_TRUE(capture_->WithMessage("Python service started successfully").empty());
  // A recorded crash leaves nothing to stop, the vector database included.
  std::ofstream(root_ / "qdrant.pid") << "1\n";
  ASSERT_TRUE(manager().StopPythonService());
  EXPECT_TRUE(fs::exists(root_ / "qdrant.pid"));
}

TEST_F(SupervisionTest, AFailedHealthCheckDuringTheStartIsNoCrash) {
  // The health monitor may check a backend that is still coming up and mark it "failed"; only
  // an exit of the process makes the start fail.
  struct Case {
    const char* exitAfter;  // nullptr: keeps running
    const char* error;      // nullptr: the start succeeds
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {"1.0", "Python service crashed on startup: Process crashed: exit status 3"},
  };
  env_.Set("FAKE_EXIT_CODE", "3");
  for (const auto& c : cases) {
    env_.SetOrUnset("FAKE_EXIT_AFTER", c.exitAfter);
    base::Status started;
    std::jthread starter([&] { started = manager().StartPythonService(); });
    ASSERT_TRUE(WaitUntil([&] { return status() == "starting"; }, 10s));
    manager().UpdateStatus("failed", "Health check failed: connection refused");
    starter.join();
    if (c.error == nullptr) {
      EXPECT_TRUE(started) << started.error().message;
      EXPECT_EQ(status(), "failed");  // until the monitor's next passing check
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message.rfind(c.error, 0), 0u) << started.error().message;
    }
    ASSERT_TRUE(manager().StopPythonService());
  }
}

TEST_F(SupervisionTest, ListeningPortIsTakenOverWithoutASpawn) {
  Listener other(port_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(manager().StartPythonService());
  EXPECT_EQ(status(), "running");
  EXPECT_FALSE(fs::exists(root_ / "backend.pid"));
  EXPECT_EQ(manager().GetLogCount("python"), 0);
  EXPECT_EQ(capture_
                ->WithMessage("Python gRPC port already in use — reattaching to existing service "
                              "(skipping spawn)")
                .size(),
            1u);

  // Stopping a taken-over service stops nothing.
  ASSERT_TRUE(manager().StopPythonService());
  EXPECT_EQ(status(), "stopped");
  EXPECT_TRUE(platform::IsPortListening("127.0.0.1:" + std::to_string(port_), 500ms));
}

TEST_F(SupervisionTest, PortHeldByAnotherUserIsNeitherTakenOverNorSpawnedOver) {
  if (!velmo::testing::OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  velmo::testing::NobodyListener other(port_);
  ASSERT_TRUE(other.ok());
  auto started = manager().StartPythonService();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message,
            fmt::format("port {} is held by another user's process (uid {})", port_,
                        *velmo::testing::NobodyUid()));
  EXPECT_EQ(status(), "failed");
  EXPECT_FALSE(fs::exists(root_ / "backend.pid"));
  EXPECT_TRUE(capture_
                  ->WithMessage("Python gRPC port already in use — reattaching to existing "
                                "service (skipping spawn)")
                  .empty());
}

TEST_F(SupervisionTest, AKilledBackendIsRestartedAtOnceByItsExit) {
  ASSERT_TRUE(manager().StartPythonService());
  // Health checks far apart: only the exit can bring it back within this test.
  startMonitor(1h);
  ASSERT_TRUE(WaitUntil([&] { return answersNow(); }, 30s));
  ASSERT_EQ(status(), "running");
  int first = readPid(root_ / "backend.pid");
  ASSERT_GT(first, 0);

  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil(
      [&] { return !capture_->WithMessage("Python service exited unexpectedly").empty(); }, 10s));
  expectBackAfterKill(first, killed, "killed backend (back-off 5 s)");
  expectRestartsForExits(1, 5000);
  EXPECT_EQ(capture_->WithMessage("Python service started successfully").size(), 2u);
}

TEST_F(SupervisionTest, ASecondKillSoonAfterAnAutomaticRestartIsRestartedInTurn) {
  ASSERT_TRUE(manager().StartPythonService());
  // Health checks far apart: only the exits can bring it back within this test.
  startMonitor(1h);
  ASSERT_TRUE(WaitUntil([&] { return answersNow(); }, 30s));
  const int first = readPid(root_ / "backend.pid");
  ASSERT_GT(first, 0);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The card tells the crash with what the process last wrote about its faults.
  ASSERT_TRUE(WaitUntil([&] { return status() == "failed"; }, 10s)) << status();
  EXPECT_EQ(manager().GetPythonStatus().LastError,
            "Process crashed: signal: killed; its last error output:\n[WARNING] fake backend "
            "warning line");
  int second = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        second = readPid(root_ / "backend.pid");
        return second > 0 && second != first;
      },
      30s));
  // Killed while its restart is still making sure it came up.
  std::this_thread::sleep_for(1s);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  expectBackAfterKill(second, killed, "backend killed 1 s after its restart (back-off 15 s)");
  expectRestartsForExits(2, 15000);
  EXPECT_TRUE(capture_->WithMessage("Auto-restart skipped: restart already in progress").empty());
}

TEST_F(SupervisionTest, ARestartedBackendEndingBeforeItListensEndsItsRestartWithItsErrorOutput) {
  cfg_.PythonMaxAutoRestarts = 1;
  ASSERT_TRUE(manager().StartPythonService());
  startMonitor(1h);
  ASSERT_TRUE(WaitUntil([&] { return answersNow(); }, 30s));

  // From now on every backend ends 1 s after its start, before it listens.
  env_.Set("FAKE_EXIT_AFTER", "1");
  env_.Set("FAKE_EXIT_CODE", "7");
  ASSERT_EQ(::kill(readPid(root_ / "backend.pid"), SIGKILL), 0);
  ASSERT_TRUE(
      WaitUntil([&] { return !capture_->WithMessage("Max auto-restarts exceeded").empty(); }, 60s));

  const std::string output =
      "Process crashed: exit status 7; its last error output:\n[WARNING] fake backend warning "
      "line\n[ERROR] fake backend exiting early";
  auto failed = capture_->WithMessage("Auto-restart failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "Python service crashed on startup: " + output);
  // The one restart is spent; the card and the calls say that nothing brings it back now.
  const std::string gaveUp = "The backend stopped after 2 crashes; start it from the Status page";
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(manager().GetPythonStatus().LastError, gaveUp + ". " + output);
  grpc::Status refused;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto reply = client_->SearchDocuments(nullptr, velmo::v1::SearchDocumentsRequest());
        if (!reply) refused = reply.error();
        return !reply && refused.error_message() == gaveUp;
      },
      10s))
      << refused.error_message();
  EXPECT_EQ(refused.error_code(), grpc::UNAVAILABLE);

  // Started again by hand, it serves, and calls reach it.
  env_.Unset("FAKE_EXIT_AFTER");
  ASSERT_TRUE(manager().StartPythonService());
  EXPECT_TRUE(WaitUntil([&] { return answersNow(); }, 30s));
}

TEST_F(SupervisionTest, AStartedBackendIsRunningFromItsFirstAnswer) {
  ASSERT_TRUE(manager().StartPythonService());
  EXPECT_EQ(status(), "starting");
  EXPECT_TRUE(capture_->WithMessage("Python service started successfully").empty());
  // No health monitor: the first answer to any call is enough.
  startMonitor(1h);
  ASSERT_TRUE(WaitUntil([&] { return answersNow(); }, 30s));
  EXPECT_EQ(status(), "running");
  EXPECT_EQ(manager().GetPythonStatus().LastError, "");
  auto started = capture_->WithMessage("Python service started successfully");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["pid"], readPid(root_ / "backend.pid"));
}

TEST_F(SupervisionTest, ABackendThatEndsWhileStartingShowsItsLastErrorsAndIsNotRunning) {
  // It ends after the start's own early-exit window, before it ever answered.
  env_.Set("FAKE_EXIT_AFTER", "4");
  env_.Set("FAKE_EXIT_CODE", "1");
  ASSERT_TRUE(manager().StartPythonService());
  ASSERT_TRUE(WaitUntil([&] { return status() == "failed"; }, 20s)) << status();
  const auto shown = manager().GetPythonStatus();
  EXPECT_EQ(shown.Uptime, "");
  EXPECT_EQ(shown.LastError,
            "Process crashed: exit status 1; its last error output:\n[WARNING] fake "
            "backend warning line\n[ERROR] fake backend exiting early");
  auto ended = capture_->WithMessage("Python service exited unexpectedly while starting");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0]["last_errors"].get<std::string>().find("[ERROR] fake backend exiting early"),
            std::string::npos);
  // Not a backend that had been serving: no restart at once, and it never "started".
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(capture_->WithMessage("Attempting auto-restart of Python service").empty());
  EXPECT_TRUE(capture_->WithMessage("Python service started successfully").empty());
}

// A check still waiting on a backend that never answers when the monitor ends (the server's
// shutdown) is cut short: that says nothing about the backend, so nothing is reported.
TEST_F(SupervisionTest, ACheckCutShortByTheMonitorsEndIsNoFailure) {
  Listener silent(port_);
  ASSERT_TRUE(silent.ok());
  manager();
  startMonitor(1s);
  // The first check starts after one interval and waits up to the client's 2 s deadline.
  std::this_thread::sleep_for(1500ms);
  stopMonitor();
  const auto failed = capture_->WithMessage("Health check failed");
  EXPECT_TRUE(failed.empty()) << nlohmann::json(failed).dump();
  EXPECT_EQ(status(), "stopped");
}

TEST_F(SupervisionTest,
       AnotherUsersListenerSpendsNoRestartAndOnlyOneThatCouldTakeTheConnectionCounts) {
  if (!velmo::testing::OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  manager().SetSleeperForTesting([](std::chrono::nanoseconds) {});
  {
    velmo::testing::NobodyListener other(port_);
    ASSERT_TRUE(other.ok());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(manager().AttemptAutoRestart());
    EXPECT_EQ(manager().GetPythonStatus().RestartCount, 0);
    EXPECT_TRUE(manager().PortHeldByStranger());
    EXPECT_EQ(capture_
                  ->WithMessage("Auto-restart postponed until the backend port is free; no "
                                "restart was spent")
                  .size(),
              5u);
    EXPECT_FALSE(fs::exists(root_ / "backend.pid"));
  }
  // Idle listeners of that user elsewhere on the port number: 127.0.0.2 and ::1 cannot take a
  // connection to 127.0.0.1, so the first restart after the port is free goes ahead.
  velmo::testing::NobodyListener second(port_, "127.0.0.2");
  velmo::testing::NobodyListener v6(port_, "::1");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(manager().AttemptAutoRestart()) << manager().GetPythonStatus().LastError;
  EXPECT_EQ(manager().GetPythonStatus().RestartCount, 1);
  startMonitor(1h);
  EXPECT_TRUE(WaitUntil([&] { return answersNow(); }, 30s));
  EXPECT_EQ(status(), "running");
}

TEST_F(SupervisionTest, TheClientTrustsTheStartedProcessAndChecksAgainOnEveryChange) {
  ASSERT_TRUE(manager().StartPythonService());
  auto dialed = pythonclient::Client::Dial(nullptr, "127.0.0.1:" + std::to_string(port_), 2s,
                                           [this] { return manager().ExpectedBackend(); });
  ASSERT_TRUE(dialed);
  pythonclient::Client& client = **dialed;
  manager().SetBackendChangeHandler([&client] { client.BackendMayHaveChanged(); });
  // The client goes with this test; the manager's exit watchers may outlive it.
  struct Unhook {
    ServiceManager& manager;
    ~Unhook() { manager.SetBackendChangeHandler(nullptr); }
  } unhook{manager()};
  auto answers = [&] { return client.HealthCheck(nullptr, velmo::v1::EmptyRequest()).has_value(); };
  auto refusal = [&] {
    auto reply = client.HealthCheck(nullptr, velmo::v1::EmptyRequest());
    return reply ? std::string("answered") : reply.error().error_message();
  };

  ASSERT_TRUE(WaitUntil(answers, 30s));
  const int first = readPid(root_ / "backend.pid");
  EXPECT_EQ(manager().ExpectedBackend().childPid, first);

  // A crash: nothing is sent until a new backend has been checked.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !client.Verified(); }, 10s));
  EXPECT_EQ(refusal(), "The backend is restarting");
  ASSERT_TRUE(WaitUntil([&] { return status() == "failed"; }, 10s));
  EXPECT_EQ(manager().ExpectedBackend().childPid, 0);

  ASSERT_TRUE(manager().StartPythonService());
  ASSERT_TRUE(WaitUntil(answers, 30s));
  const int second = readPid(root_ / "backend.pid");
  EXPECT_NE(second, first);
  EXPECT_EQ(manager().ExpectedBackend().childPid, second);

  ASSERT_TRUE(manager().StopPythonService());
  EXPECT_EQ(refusal(), "The backend is restarting");
}

TEST_F(SupervisionTest, EveryEndOfAStartedProcessIsReportedWithItsExit) {
  std::mutex mu;
  std::vector<std::string> exits;
  manager().SetProcessExitHandler([&](const std::string& exit, auto) {
    std::lock_guard lock(mu);
    exits.push_back(exit);
  });
  auto seen = [&] {
    std::lock_guard lock(mu);
    return exits;
  };
  // A crash, then a stop asked for.
  ASSERT_TRUE(manager().StartPythonService());
  ASSERT_TRUE(WaitUntil([&] { return readPid(root_ / "backend.pid") > 0; }, 10s));
  ASSERT_EQ(::kill(readPid(root_ / "backend.pid"), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return seen().size() == 1; }, 10s));
  EXPECT_EQ(seen()[0], "signal: killed");
  EXPECT_EQ(status(), "failed");

  fs::remove(root_ / "backend.pid");
  ASSERT_TRUE(manager().StartPythonService());
  ASSERT_TRUE(WaitUntil([&] { return readPid(root_ / "backend.pid") > 0; }, 10s));
  ASSERT_TRUE(manager().StopPythonService());
  ASSERT_TRUE(WaitUntil([&] { return seen().size() == 2; }, 10s));
  EXPECT_FALSE(seen()[1].empty());
}

TEST_F(SupervisionTest, ExhaustedRestartsSignalTheBackendDiedQueueOnce) {
  cfg_.PythonMaxAutoRestarts = 0;
  // Nothing listens: every check fails, and a stopped service stays "stopped" meanwhile.
  auto client = pythonclient::Client::Dial(nullptr, "127.0.0.1:" + std::to_string(port_), 2s);
  ASSERT_TRUE(client);
  std::atomic<int> died{0};
  auto ctx = base::Context::WithCancel(nullptr);
  HealthMonitorSettings settings;
  settings.interval = 1s;
  settings.failThreshold = 2;
  std::jthread monitor([&] {
    runHealthMonitor(
        ctx, **client, [&] { ++died; }, logger_, manager(), settings);
  });
  const std::string exceeded = "Max auto-restarts exceeded - manual intervention required";
  ASSERT_TRUE(WaitUntil([&] { return capture_->WithMessage(exceeded).size() >= 2; }, 60s));
  ctx->Cancel();
  monitor.join();

  EXPECT_EQ(died, 1);
  auto records = capture_->WithMessage(exceeded);
  EXPECT_EQ(records[0]["consecutive_failures"], 2);
  EXPECT_EQ(records[1]["consecutive_failures"], 3);
  EXPECT_EQ(status(), "stopped");
  EXPECT_FALSE(fs::exists(root_ / "backend.pid"));
}

TEST_F(SupervisionTest, StopEndsTheWholeTreeAndRemovesTheCurrentPidFile) {
  env_.Set("FAKE_SPAWN_QDRANT", "1");
  ASSERT_TRUE(manager().StartPythonService());
  ASSERT_TRUE(WaitUntil([&] { return readPid(root_ / "qdrant.pid") > 0; }, 10s));
  int backend = readPid(root_ / "backend.pid");
  int grandchild = readPid(root_ / "qdrant.pid");
  ASSERT_TRUE(platform::IsProcessAlive(grandchild));
  ASSERT_TRUE(WaitUntil([&] { return platform::IsProbablyQdrant(grandchild); }, 10s));

  // The health monitor cannot override a stop under way.
  std::vector<std::string> seenWhileStopping;
  capture_->OnRecord([&](const nlohmann::json& r) {
    if (r.value("message", "") != "Stopping Python service") return;
    manager().UpdateStatus("running", "");
    seenWhileStopping.push_back(manager().GetPythonStatus().Status);
  });
  ASSERT_TRUE(manager().StopPythonService());
  capture_->OnRecord(nullptr);
  EXPECT_FALSE(seenWhileStopping.empty());
  for (const auto& s : seenWhileStopping) EXPECT_EQ(s, "stopping");

  EXPECT_EQ(status(), "stopped");
  EXPECT_FALSE(platform::IsProcessAlive(backend));
  EXPECT_FALSE(platform::IsProcessAlive(grandchild));
  EXPECT_FALSE(fs::exists(root_ / "qdrant.pid"));
  EXPECT_FALSE(capture_->WithMessage("Python service stopped gracefully").empty());
}

TEST_F(SupervisionTest, BackendIgnoringTheStopRequestIsKilled) {
  env_.Set("FAKE_IGNORE_SIGTERM", "1");
  ASSERT_TRUE(manager().StartPythonService());
  ASSERT_TRUE(WaitUntil(
      [&] { return platform::IsPortListening("127.0.0.1:" + std::to_string(port_), 200ms); }, 10s));
  int backend = readPid(root_ / "backend.pid");
  ASSERT_TRUE(manager().StopPythonService());
  EXPECT_FALSE(platform::IsProcessAlive(backend));
  EXPECT_EQ(capture_->WithMessage("Graceful shutdown timeout, force killing process").size(), 1u);
  EXPECT_EQ(status(), "stopped");
}

TEST_F(SupervisionTest, PidFileIsActedOnOnlyForThisRunsQdrant) {
  // Take over a listener so the manager has a start time but no process of its own.
  Listener other(port_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(manager().StartPythonService());
  auto started = std::chrono::system_clock::now();
  fs::path pidFile = root_ / "qdrant.pid";

  struct Case {
    const char* name;
    const char* tag;  // command-line tag of the process the file names
    std::chrono::seconds writtenBeforeStart;
    bool stopped;
    const char* message;
  };
  const Case cases[] = {
      {"current qdrant", "fake-qdrant", 0s, true, "Stopping Qdrant"},
      {"written 1s before start", "fake-qdrant", 1s, true, "Stopping Qdrant"},
      {"stale", "fake-qdrant", 3600s, false,
       "Stale qdrant.pid from a previous session — removing without signalling process"},
      {"another program", "not-the-db", 0s, false,
       "PID in qdrant.pid does not appear to be a Qdrant process — removing file without "
       "signalling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = sleeper(c.tag);
    ASSERT_TRUE(proc);
    std::ofstream(pidFile) << proc->Pid() << "\n";
    setMtime(pidFile, started - c.writtenBeforeStart);
    size_t before = capture_->WithMessage(c.message).size();

    EXPECT_TRUE(manager().StopQdrantService());
    EXPECT_FALSE(fs::exists(pidFile));
    EXPECT_EQ(capture_->WithMessage(c.message).size(), before + 1);
    bool alive = platform::IsProcessAlive(proc->Pid());
    EXPECT_EQ(alive, !c.stopped);
    if (!alive) EXPECT_EQ(proc->Wait().signal, SIGTERM);
    if (alive) (void)platform::KillProcess(proc->Pid());
    proc->Wait();
  }
}

TEST_F(SupervisionTest, CompiledScriptIsUsedWhenTheSourceIsMissing) {
  std::ofstream(root_ / "hello.py") << "print('from pyc')\n";
  ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import py_compile; py_compile.compile('" +
                         (root_ / "hello.py").string() + "', cfile='" +
                         (root_ / "hello.pyc").string() + "')\"")
                            .c_str()),
            0);
  fs::remove(root_ / "hello.py");

  struct Case {
    bool withPyc;
    const char* expectedLine;  // a fragment
    const char* level;
  };
  const Case cases[] = {{true, "from pyc", "INFO"}, {false, "hello.py", "ERROR"}};
  for (const auto& c : cases) {
    if (!c.withPyc) fs::remove(root_ / "hello.pyc");
    auto buffer = std::make_shared<RingBuffer>();
    PythonProcessOptions opts;
    opts.servicePath = "hello.py";  // relative: looked up under the working folder
    opts.venvPath = (root_ / ".venv").string();
    opts.workDir = root_.string();
    auto p = SpawnPythonProcess(
        logger_, [buffer](std::string_view l, std::string_view s) { buffer->Append(l, s); }, opts);
    ASSERT_TRUE(p);
    (*p)->Wait();
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& l : buffer->GetLines(0, 50)) {
            if (l.Message.find(c.expectedLine) != std::string::npos && l.Level == c.level)
              return true;
          }
          return false;
        },
        10s))
        << c.expectedLine;
  }
}

}  // namespace
}  // namespace velmo::services
