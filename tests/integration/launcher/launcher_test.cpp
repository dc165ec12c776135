// velmo-launcher as a desktop user starts it, in temporary installations with a fake server.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "banner.h"
#include "launcher/launcher_installation.h"
#include "pid_lock.h"
#include "support/other_user.h"
#include "support/processes.h"

namespace velmo::testing {
namespace {

const std::string kFooter = "LAUNCHER SESSION ENDED\n";

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The message of the log's last line.
std::string LastLogMessage(const LauncherInstallation& inst) {
  std::string log = Trimmed(inst.LauncherLog());
  std::string last = log.substr(log.rfind('\n') + 1);
  return last.size() > 38 ? last.substr(38) : last;  // after "[LAUNCHER] date time "
}

bool EndsWithFooter(const LauncherInstallation& inst) {
  std::string log = inst.LauncherLog();
  size_t at = log.rfind(kFooter);
  return at != std::string::npos && LastLogMessage(inst) == std::string(70, '=');
}

// After a stop: the session closed, the lock released, and the server's tree (the grandchild it
// left) gone.
void ExpectAllStopped(const LauncherInstallation& inst, int grandchild) {
  EXPECT_TRUE(EndsWithFooter(inst));
  EXPECT_FALSE(fs::exists(inst.launcherLock()));
  EXPECT_FALSE(ProcessRuns(grandchild));
  EXPECT_TRUE(inst.ProcessesInside().empty());
}

TEST(LauncherRun, ReadyServerIsSupervisedAndStoppedWithItsWholeTree) {
  LauncherInstallation inst;
  inst.WriteEnv({});
  const fs::path record = inst.root() / "record.txt";
  const fs::path grandchild = inst.root() / "grandchild.pid";
  LauncherProcess launcher(
      inst, {"FAKE_VELMO_RECORD=" + record.string(),
             "FAKE_VELMO_GRANDCHILD_PIDFILE=" + grandchild.string(),
             "FAKE_VELMO_LONG_LINE_BYTES=" + std::to_string(3 * 512 * 1024),
             "MCP_LAUNCHER_TEST=marker", "MCP_AUTH_TOKEN=tok-3141", "LAUNCHER_READY_TIMEOUT=60s"});
  ASSERT_TRUE(LogHas(inst, "Launcher now monitoring velmo process...\n")) << inst.LauncherLog();
  const std::string log = inst.LauncherLog();

  // One session header, the lock held with our id.
  EXPECT_EQ(CountOf(log, "LAUNCHER SESSION STARTED"), 1u);
  EXPECT_NE(log.find("Working directory: " + inst.root().string() + "\n"), std::string::npos);
  EXPECT_EQ(ReadFile(inst.launcherLock()), std::to_string(launcher.pid()));

  // The server: no arguments, the installation as working folder, no input, and nothing of
  // ours (the log file, sockets) beyond its three standard streams.
  const int pid = PidFromFile(inst.root() / "grandchild.pid", 10s);
  EXPECT_EQ(ReadFile(record), "args 0\ncwd " + inst.root().string() + "\nstdin /dev/null\n");
  EXPECT_NE(log.find("Environment configuration:\n"), std::string::npos);
  EXPECT_NE(log.find("   MCP_LAUNCHER_TEST=marker\n"), std::string::npos);
  EXPECT_NE(log.find("   MCP_AUTH_TOKEN=****\n"), std::string::npos);
  EXPECT_EQ(log.find("tok-3141"), std::string::npos);

  // Its lines, each once and without colour codes.
  EXPECT_NE(log.find("[VELMO-STDOUT] INFO Fake server starting up\n"), std::string::npos);
  EXPECT_NE(log.find("[VELMO-STDOUT] DEBUG plain line with colour\n"), std::string::npos);
  EXPECT_NE(log.find("[VELMO-STDERR] WARN fake warning on stderr\n"), std::string::npos);
  EXPECT_EQ(CountOf(log, "Fake server starting up"), 1u);
  // A line over 1 MiB is cut with a mark, and the next one still arrives.
  EXPECT_NE(
      log.find("[VELMO-STDOUT] " + std::string(1024 * 1024, 'x') + " [... line cut at 1 MiB]\n"),
      std::string::npos);
  EXPECT_NE(log.find("[VELMO-STDOUT] after the long line\n"), std::string::npos);
  for (size_t at = log.find("[VELMO-"); at != std::string::npos; at = log.find("[VELMO-", at + 1))
    EXPECT_EQ(log.substr(at, log.find('\n', at) - at).find('\033'), std::string::npos);

  EXPECT_NE(log.find("Services became ready after 1 attempts"), std::string::npos);
  EXPECT_NE(log.find("  Web UI  " + inst.ConsoleAddress() + "\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(inst.home() / ".local/share/applications/Velmo.desktop"));

  // The page was opened at the start, and now reads ready; the console is left to the page.
  EXPECT_EQ(inst.BrowserOpens(), std::vector<std::string>{inst.PageAddress()});
  httplib::Client page("127.0.0.1", inst.page_port);
  auto status = page.Get("/launcher/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, R"({"phase":"Velmo is ready!","progress":100,"state":"ready"})");

  // A terminate signal asks the server to stop; the grandchild it left behind did not stop
  // with it and is forced, by name.
  ASSERT_TRUE(ProcessRuns(pid));
  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(20s), 0);
  const std::string after = inst.LauncherLog();
  EXPECT_NE(after.find("Received signal: terminated\n"), std::string::npos);
  EXPECT_NE(after.find("All services stopped"), std::string::npos);
  EXPECT_NE(after.find("Forcing processes that did not stop: PID " + std::to_string(pid) + "\n"),
            std::string::npos);
  EXPECT_EQ(after.find('\033'), std::string::npos);
  EXPECT_NE(after.find("Velmo shut down"), std::string::npos);
  EXPECT_TRUE(EndsWithFooter(inst)) << after.substr(after.size() - 300);
  EXPECT_FALSE(fs::exists(inst.launcherLock()));
  EXPECT_FALSE(ProcessRuns(pid));
  EXPECT_TRUE(inst.ProcessesInside().empty());
}

TEST(LauncherRun, ServerEndingAfterReady) {
  struct Case {
    int serverCode;
    int launcherCode;
  };
  for (const Case c : {Case{0, 0}, Case{3, 1}}) {
    SCOPED_TRACE(c.serverCode);
    LauncherInstallation inst;
    inst.WriteEnv({});
    LauncherProcess launcher(inst,
                             {"FAKE_VELMO_EXIT_CODE=" + std::to_string(c.serverCode),
                              "FAKE_VELMO_EXIT_AFTER_READY_MS=300", "FAKE_VELMO_STDERR_LINES=25"});
    EXPECT_EQ(launcher.Wait(30s), c.launcherCode);
    const std::string log = inst.LauncherLog();
    EXPECT_NE(log.find("SUCCESS: All services are ready and running"), std::string::npos);
    // The last lines written before the end still reach the log.
    EXPECT_NE(log.find("[VELMO-STDOUT] last line before exit\n"), std::string::npos);
    if (c.serverCode == 0) {
      EXPECT_NE(log.find("\n  Velmo stopped\n"), std::string::npos);
      EXPECT_EQ(log.find("Captured stderr"), std::string::npos);
    } else {
      EXPECT_NE(log.find("FATAL: Velmo stopped with error: exit status 3\n"), std::string::npos);
      EXPECT_NE(log.find("[!] Velmo stopped with an error"), std::string::npos);
      EXPECT_NE(log.find("\n  exit status 3\n"), std::string::npos);
      // The last 20 lines of its standard error, without their colour codes.
      EXPECT_NE(log.find("Captured stderr from velmo process:\n"), std::string::npos);
      EXPECT_EQ(log.find("STDERR: stderr line 6\n"), std::string::npos);
      EXPECT_NE(log.find("STDERR: stderr line 7\n"), std::string::npos);
      EXPECT_NE(log.find("STDERR: ERROR fake failure reason\n"), std::string::npos);
      EXPECT_EQ(log.find('\033'), std::string::npos);
      EXPECT_NE(log.find("(Go log file not found at logs/velmo-go.log)"), std::string::npos);
    }
    EXPECT_TRUE(EndsWithFooter(inst));
    EXPECT_FALSE(fs::exists(inst.launcherLock()));
  }
}

TEST(LauncherRun, ServerDyingBeforeReadyIsACrash) {
  LauncherInstallation inst;
  inst.WriteEnv({});
  fs::create_directories(inst.root() / "logs");
  // An earlier run's lines: an error and an INF line naming a file called error.rs.
  std::ofstream(inst.root() / "logs" / "velmo-go.log")
      << "2026-12-17T09:00:00+00:00 ERR old failure\n"
      << "2026-12-17T09:00:01+00:00 INF Created ingestion job file_name=/src/error.rs\n";
  // Even a clean exit before the console answered is a crash.
  LauncherProcess launcher(inst, {"FAKE_VELMO_READY_AFTER_MS=-1", "FAKE_VELMO_EXIT_CODE=0",
                                  "FAKE_VELMO_EXIT_AFTER_MS=300",
                                  "FAKE_VELMO_LOG_LINE=2026-12-18T09:00:00+00:00 ERR port in use"});
  // The page learns of it before the launcher is gone, and its log pane has the report.
  const PageView view = WatchPageUntilExit(inst, launcher);
  EXPECT_EQ(view.exitCode, 1);
  EXPECT_EQ(view.status, R"({"phase":"Service crashed","progress":65,"state":"error"})");
  EXPECT_NE(view.log.find("FATAL: Velmo process died during startup\n"), std::string::npos);
  const std::string log = inst.LauncherLog();
  EXPECT_NE(log.find("FATAL: Velmo process died during startup\n"), std::string::npos);
  EXPECT_NE(log.find("[!] Service crashed during startup"), std::string::npos);
  EXPECT_NE(log.find("  Go Server Log (last 30 lines):\n"), std::string::npos);
  // Only this start's lines, and an error by its level.
  EXPECT_NE(log.find("GO-ERROR: 2026-12-18T09:00:00+00:00 ERR port in use\n"), std::string::npos);
  EXPECT_NE(log.find("Found 1 error lines in Go logs"), std::string::npos) << log;
  EXPECT_EQ(log.find("old failure"), std::string::npos) << log;
  EXPECT_EQ(log.find("error.rs"), std::string::npos) << log;
  EXPECT_EQ(log.find("antivirus"), std::string::npos) << log;
  EXPECT_NE(log.find("  (Python log file not found at logs/velmo-python.log)\n"),
            std::string::npos);
  EXPECT_NE(log.find("     .venv/bin/python python_service/velmo_service.py\n"), std::string::npos);
  EXPECT_TRUE(EndsWithFooter(inst));
}

TEST(LauncherRun, NeverReadyTimesOutAndLeavesNoServerBehind) {
  LauncherInstallation inst;
  inst.WriteEnv({});
  const fs::path grandchild = inst.root() / "grandchild.pid";
  LauncherProcess launcher(inst, {"FAKE_VELMO_READY_AFTER_MS=-1", "LAUNCHER_READY_TIMEOUT=3s",
                                  "FAKE_VELMO_GRANDCHILD_PIDFILE=" + grandchild.string()});
  const PageView view = WatchPageUntilExit(inst, launcher);
  EXPECT_EQ(view.exitCode, 1);
  EXPECT_EQ(view.status, R"({"phase":"Service startup timed out","progress":95,"state":"error"})");
  const std::string log = inst.LauncherLog();
  EXPECT_NE(log.find("Will poll " + inst.ConsoleAddress() + " for up to 3 seconds\n"),
            std::string::npos);
  EXPECT_NE(log.find("Health check attempt 1: HTTP 503\n"), std::string::npos);
  EXPECT_NE(log.find("TIMEOUT: Services did not become ready within 3 seconds\n"),
            std::string::npos);
  EXPECT_NE(log.find("[!] Timeout waiting for services (3s)"), std::string::npos);
  EXPECT_NE(log.find("Initiating shutdown for PID"), std::string::npos);
  EXPECT_TRUE(EndsWithFooter(inst));
  EXPECT_FALSE(ProcessRuns(PidFromFile(grandchild, 10s)));
  EXPECT_TRUE(inst.ProcessesInside().empty());
}

// A launcher whose server never becomes ready and leaves a grandchild, once it waits for it.
struct StartingLauncher {
  StartingLauncher() {
    inst.WriteEnv({});
    const fs::path pidFile = inst.root() / "grandchild.pid";
    process = std::make_unique<LauncherProcess>(
        inst, std::vector<std::string>{"FAKE_VELMO_READY_AFTER_MS=-1",
                                       "FAKE_VELMO_GRANDCHILD_PIDFILE=" + pidFile.string()});
    EXPECT_TRUE(LogHas(inst, "Waiting for services to be ready...\n"));
    grandchild = PidFromFile(pidFile, 10s);
  }

  LauncherInstallation inst;
  std::unique_ptr<LauncherProcess> process;
  int grandchild = 0;
};

TEST(LauncherRun, ASignalDuringStartUpStopsTheServerAtOnce) {
  StartingLauncher starting;
  const auto& inst = starting.inst;
  auto& launcher = *starting.process;
  const int pid = starting.grandchild;
  launcher.Signal(SIGINT);
  EXPECT_EQ(launcher.Wait(20s), 0);
  const std::string log = inst.LauncherLog();
  EXPECT_NE(log.find("Received signal: interrupt\n"), std::string::npos);
  EXPECT_EQ(log.find("Health check attempt"), std::string::npos);  // it did not wait for one
  ExpectAllStopped(inst, pid);
}

TEST(LauncherPage, OnlyThePageItselfStopsTheLauncherAndItsServerTree) {
  StartingLauncher starting;
  const auto& inst = starting.inst;
  auto& launcher = *starting.process;
  const int pid = starting.grandchild;

  httplib::Client page("127.0.0.1", inst.page_port);
  const std::string own = "http://127.0.0.1:" + std::to_string(inst.page_port);
  struct Refused {
    const char* what;
    httplib::Headers headers;
  } refused[] = {
      {"another site's page",
       {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}},
      {"another local page",
       {{"Origin", "http://127.0.0.1:5173"}, {"Sec-Fetch-Site", "same-site"}}},
      {"a rebound name", {{"Host", "rebound.example:" + std::to_string(inst.page_port)}}},
  };
  for (const auto& r : refused) {
    auto res = page.Post("/launcher/shutdown", r.headers, "", "text/plain");
    ASSERT_TRUE(res) << r.what;
    EXPECT_EQ(res->status, 403) << r.what;
  }
  auto log = page.Get("/launcher/logs", {{"Host", "rebound.example"}});
  ASSERT_TRUE(log);
  EXPECT_EQ(log->status, 403);
  auto get = page.Get("/launcher/shutdown");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  // Still starting: nothing of that reached the launcher.
  EXPECT_FALSE(launcher.Wait(300ms).has_value());
  EXPECT_EQ(inst.LauncherLog().find("Shutdown requested from UI"), std::string::npos);
  EXPECT_TRUE(ProcessRuns(pid));

  // The page's own button.
  page.Post("/launcher/shutdown", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, "",
            "text/plain");
  EXPECT_EQ(launcher.Wait(20s), 0);
  const std::string after = inst.LauncherLog();
  EXPECT_NE(after.find("Shutdown requested from UI\n"), std::string::npos);
  EXPECT_NE(after.find("Velmo shut down"), std::string::npos);
  ExpectAllStopped(inst, pid);
}

// The page's log starts at this session's header; after a stop from the page it reads
// "stopped" before the launcher is gone.
TEST(LauncherPage, ShowsThisSessionOnlyAndReadsStoppedAfterAStop) {
  LauncherInstallation inst;
  inst.WriteEnv({});
  const std::string monitoring = "Launcher now monitoring velmo process...\n";
  {
    LauncherProcess earlier(inst);
    ASSERT_TRUE(LogHas(inst, monitoring));
    earlier.Signal(SIGTERM);
    ASSERT_EQ(earlier.Wait(20s), 0);
  }
  LauncherProcess launcher(inst);
  ASSERT_TRUE(WaitUntil([&] { return CountOf(inst.LauncherLog(), monitoring) == 2; }, 30s));
  httplib::Client page("127.0.0.1", inst.page_port);
  auto log = page.Get("/launcher/logs?offset=0");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->status, 200);
  EXPECT_TRUE(log->body.starts_with("[LAUNCHER] ")) << log->body.substr(0, 200);
  EXPECT_EQ(CountOf(log->body, "LAUNCHER SESSION STARTED"), 1u);
  EXPECT_EQ(CountOf(log->body, "LAUNCHER SESSION ENDED"), 0u);
  EXPECT_EQ(CountOf(log->body, monitoring), 1u);
  // The next read goes on from there.
  const std::string next = log->get_header_value("X-Next-Offset");
  EXPECT_EQ(next, std::to_string(log->body.size()));
  auto rest = page.Get("/launcher/logs?offset=" + next);
  ASSERT_TRUE(rest);
  EXPECT_EQ(CountOf(rest->body, "LAUNCHER SESSION STARTED"), 0u);

  const std::string own = "http://127.0.0.1:" + std::to_string(inst.page_port);
  ASSERT_TRUE(page.Get("/launcher/status"));  // the page is open
  page.Post("/launcher/shutdown", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, "",
            "text/plain");
  std::string last;
  WaitUntil(
      [&] {
        auto res = page.Get("/launcher/status");
        if (!res) return true;
        last = res->body;
        return last.find("\"stopped\"") != std::string::npos;
      },
      30s);
  EXPECT_EQ(last, R"({"phase":"Velmo has stopped","progress":100,"state":"stopped"})");
  EXPECT_EQ(launcher.Wait(20s), 0);
}

TEST(LauncherPage, ATakenPortIsReportedAndNoForeignPageIsOpened) {
  LauncherInstallation inst;
  inst.WriteEnv({});
  // Another program answers on the page's port.
  httplib::Server other;
  other.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("someone else", "text/plain");
  });
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", inst.page_port));
  std::thread serving([&] { other.listen_after_bind(); });

  LauncherProcess launcher(inst);
  ASSERT_TRUE(LogHas(inst, "Launcher now monitoring velmo process...\n"));
  const std::string log = inst.LauncherLog();
  EXPECT_NE(log.find("Could not start the launcher page: listen tcp 127.0.0.1:" +
                     std::to_string(inst.page_port) + ": bind: address already in use\n"),
            std::string::npos);
  EXPECT_TRUE(inst.BrowserOpens().empty());

  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(20s), 0);
  other.stop();
  serving.join();
}

// Asked for its usage or version, the launcher answers and ends: no lock, no log, no desktop
// entry, no page, no server. An argument it does not know is refused the same quiet way.
TEST(LauncherCommandLine, HelpAndVersionPrintAndStartNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // expected at the start of each stream
  } cases[] = {
      {{"-h"}, 0, "Usage: velmo-launcher [-h | --help | --version]\n", ""},
      {{"--help"}, 0, "Usage: velmo-launcher [-h | --help | --version]\n", ""},
      {{"--version"}, 0, std::string("velmo-launcher ") + launcher::kLauncherVersion + "\n", ""},
      {{"--bogus"}, 2, "", "velmo-launcher: unknown argument: --bogus\nUsage: velmo-launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    LauncherInstallation inst;
    inst.WriteEnv({});
    LauncherProcess launcher(inst, {}, c.args);
    EXPECT_EQ(launcher.Wait(20s), c.code);
    ASSERT_TRUE(launcher.OutputClosed(10s));
    EXPECT_TRUE(launcher.Stdout().starts_with(c.out)) << launcher.Stdout();
    EXPECT_TRUE(launcher.Stderr().starts_with(c.err)) << launcher.Stderr();
    if (c.code == 0) EXPECT_EQ(launcher.Stderr(), "");
    EXPECT_FALSE(fs::exists(inst.root() / "logs" / "velmo-launcher.log"));
    EXPECT_FALSE(fs::exists(inst.launcherLock()));
    EXPECT_FALSE(fs::exists(inst.home() / ".local/share/applications/Velmo.desktop"));
    EXPECT_TRUE(inst.BrowserOpens().empty());
    EXPECT_TRUE(inst.ProcessesInside().empty());
  }
}

// Also beside another account's listener on the console's port number at an address the
// launcher's connection to 127.0.0.1 never reaches: the first launch waits for its own console
// and the second opens it, as if that listener were not there.
TEST(LauncherSecondInstance, OpensTheRunningConsoleAndWritesNothing) {
  for (const std::string stranger : {"", "::1", "127.0.0.2"}) {
    SCOPED_TRACE(stranger.empty() ? "alone" : "another user on " + stranger);
    if (!stranger.empty() && !OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
    LauncherInstallation inst;
    inst.WriteEnv({});
    std::optional<NobodyListener> other;
    if (!stranger.empty()) {
      other.emplace(inst.http_port, stranger);
      ASSERT_TRUE(other->ok());
    }
    LauncherProcess first(inst);
    ASSERT_TRUE(LogHas(inst, "Launcher now monitoring velmo process...\n"));

    LauncherProcess second(inst);
    EXPECT_EQ(second.Wait(20s), 0);
    ASSERT_TRUE(second.OutputClosed(10s));
    EXPECT_NE(second.Stdout().find("Velmo is already running (PID " + std::to_string(first.pid()) +
                                   "): opening " + inst.ConsoleAddress() + "\n"),
              std::string::npos)
        << second.Stdout() << second.Stderr();
    // The opener runs detached, so its record may land after the second launcher has ended.
    WaitUntil([&] { return inst.BrowserOpens().size() >= 2; }, 10s);
    EXPECT_EQ(inst.BrowserOpens(),
              (std::vector<std::string>{inst.PageAddress(), inst.ConsoleAddress()}));
    EXPECT_EQ(CountOf(inst.LauncherLog(), "LAUNCHER SESSION STARTED"), 1u);
    EXPECT_EQ(ReadFile(inst.launcherLock()), std::to_string(first.pid()));
    EXPECT_EQ(inst.LauncherLog().find("held by another user"), std::string::npos);

    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(20s), 0);
  }
}

TEST(LauncherSecondInstance, ALiveHolderWithoutAConsoleOpensNothing) {
  LauncherInstallation inst;
  inst.WriteEnv({});
  // Any running process holding the lock blocks the start; here that is the test itself.
  auto held = launcher::acquirePIDLock(inst.launcherLock().string());
  ASSERT_TRUE(held.has_value());
  LauncherProcess second(inst);
  EXPECT_EQ(second.Wait(20s), 0);
  ASSERT_TRUE(second.OutputClosed(10s));
  EXPECT_NE(
      second.Stdout().find("Velmo is already running (PID " + std::to_string(getpid()) +
                           "); its console at " + inst.ConsoleAddress() + " does not answer yet\n"),
      std::string::npos)
      << second.Stdout();
  EXPECT_TRUE(inst.BrowserOpens().empty());
  EXPECT_FALSE(fs::exists(inst.root() / "logs" / "velmo-launcher.log"));
  EXPECT_EQ(ReadFile(inst.launcherLock()), std::to_string(getpid()));
  (*held)();
}

// The installation has no .env nor .env.example, so a launcher that takes the lock keeps the
// working environment, and its check ends the launcher on the missing .env.
TEST(LauncherLock, LocksNoLauncherHoldsAreTakenOverAnUnopenableOneIsAnError) {
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  // A live process of another program, as a reused id would be.
  pid_t unrelated = fork();
  if (unrelated == 0) {
    for (;;) pause();
  }
  struct Case {
    std::string content;  // empty: a folder in the lock's place
    int exitCode;
    std::string logged;
  };
  const Case cases[] = {
      {std::to_string(ended), 1, "VALIDATION FAILED: .env not found\n"},
      {std::to_string(unrelated), 1, "VALIDATION FAILED: .env not found\n"},
      {"not a pid\n", 1, "VALIDATION FAILED: .env not found\n"},
      {"", 1, "FATAL: Cannot take the launcher lock: failed to create lock file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    LauncherInstallation inst;
    if (c.content.empty()) {
      fs::create_directory(inst.launcherLock());
    } else {
      std::ofstream(inst.launcherLock()) << c.content;
    }
    LauncherProcess launcher(inst);
    // Watched as the page does, so a failed launcher need not hold its page for a reader.
    EXPECT_EQ(WatchPageUntilExit(inst, launcher).exitCode, c.exitCode);
    const std::string log = inst.LauncherLog();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_TRUE(EndsWithFooter(inst));
    if (c.content.empty()) {
      EXPECT_NE(log.find("[!] Cannot take the launcher lock: failed to create lock file " +
                         inst.launcherLock().string() + ": Is a directory"),
                std::string::npos);
      EXPECT_TRUE(fs::is_directory(inst.launcherLock()));
    } else {
      // Taken over, then released at the end.
      EXPECT_FALSE(fs::exists(inst.launcherLock()));
    }
  }
  kill(unrelated, SIGKILL);
  waitpid(unrelated, nullptr, 0);
}

// Without .env.example the set-up succeeds but writes no .env, and the check names it.
TEST(LauncherChecks, AMissingSettingsFileFailsTheCheckBeforeAnythingStarts) {
  LauncherInstallation inst(LauncherInstallation::Server::Fake,
                            LauncherInstallation::Backend::Fresh);
  fs::copy_file(fs::path(VELMO_SOURCE_DIR) / "tests/integration/launcher/fakes/fake_python.sh",
                inst.fakebin() / "python");
  LauncherProcess launcher(inst, {"VELMO_PYTHON=" + (inst.fakebin() / "python").string()});
  const PageView view = WatchPageUntilExit(inst, launcher);
  EXPECT_EQ(view.exitCode, 1);
  EXPECT_EQ(view.status,
            R"({"phase":"Environment validation failed","progress":50,"state":"error"})");
  const std::string log = inst.LauncherLog();
  EXPECT_NE(log.find("First-time setup needed: true\n"), std::string::npos);
  EXPECT_NE(log.find("SETUP: First-time setup completed successfully\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(inst.root() / ".env"));
  const std::string pad(40 - std::string("Configuration (.env)").size(), ' ');
  EXPECT_NE(log.find("  Python environment (.venv)"), std::string::npos);
  EXPECT_NE(log.find("  Configuration (.env)" + pad + " !\n    Copy .env.example to .env\n"),
            std::string::npos);
  EXPECT_NE(log.find("VALIDATION FAILED: .env not found\n"), std::string::npos);
  EXPECT_NE(log.find("Environment validation FAILED\n"), std::string::npos);
  EXPECT_NE(log.find("[!] Some checks failed — fix the issues above and try again"),
            std::string::npos);
  EXPECT_EQ(log.find("Looking for velmo executable"), std::string::npos);
  EXPECT_TRUE(EndsWithFooter(inst));
}

TEST(LauncherChecks, AMissingServerProgramEndsAfterTheShortcut) {
  LauncherInstallation inst;
  inst.WriteEnv({});
  fs::remove(inst.root() / "bin" / "velmo");
  fs::create_directories(inst.home() / "Desktop");
  LauncherProcess launcher(inst);
  const PageView view = WatchPageUntilExit(inst, launcher);
  EXPECT_EQ(view.exitCode, 1);
  const std::string log = inst.LauncherLog();
  const std::string program = (inst.root() / "bin" / "velmo").string();
  EXPECT_EQ(view.status, R"({"phase":"Velmo executable not found at )" + program +
                             R"(","progress":60,"state":"error"})");
  EXPECT_NE(log.find("FATAL: Velmo executable not found at: " + program + "\n"), std::string::npos);
  EXPECT_NE(log.find("[!] Velmo executable not found at " + program +
                     "\nMake sure you're running from the Velmo installation directory."),
            std::string::npos);
  EXPECT_TRUE(EndsWithFooter(inst));

  // The desktop entry starts this launcher in its installation, from both places.
  for (const fs::path& entry : {inst.home() / ".local/share/applications/Velmo.desktop",
                                inst.home() / "Desktop/Velmo.desktop"}) {
    const std::string text = ReadFile(entry);
    EXPECT_NE(text.find("Exec=\"" + (inst.root() / "bin" / "velmo-launcher").string() + "\"\n"),
              std::string::npos)
        << entry;
    EXPECT_NE(text.find("Path=" + inst.root().string() + "\n"), std::string::npos);
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
  }
}

}  // namespace
}  // namespace velmo::testing
