/*
 * Drives one launch from the banner to the exit code. The main task secures the launcher lock and
 * the log, runs set-up and checks, and then startServer leaves four detached threads behind: two
 * copy the server's output, one waits for its end and one waits for readiness. The last two report
 * through launchEvents(), where the main task waits first for the start-up result and then for the
 * end. The final handlers print the outcome and call doExit, with 0 for an orderly stop and 1 for
 * a failure.
 */
#include "launcher_run.h"

#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "banner.h"
#include "base/text.h"
#include "console.h"
#include "exit.h"
#include "installation_check.h"
#include "launcher_log.h"
#include "log_tails.h"
#include "open_browser.h"
#include "output_reader.h"
#include "page_server.h"
#include "pid_lock.h"
#include "platform/executable_path.h"
#include "platform/lock_file.h"
#include "platform/process.h"
#include "platform/socket_owner.h"
#include "platform/stop_signals.h"
#include "progress.h"
#include "readiness.h"
#include "secret_mask.h"
#include "server_config.h"
#include "setup_check.h"
#include "setup_run.h"
#include "shortcut.h"
#include "supervision.h"
#include "tree_stop.h"

namespace velmo::launcher {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = LaunchEvents::Kind;

const char* kDebugCommand = "     .venv/bin/python python_service/velmo_service.py";

// The server as the main task knows it once started.
struct RunningServer {
  // Shared with the waiter thread, which may still be inside Wait when this struct is gone.
  std::shared_ptr<platform::Process> process;
  std::string programPath;
  std::shared_ptr<StderrCapture> stderrCapture;
  long long readyLimitSeconds = 90;
};

// The lock is held by a running launcher: say so, show its console when it answers, and end.
[[noreturn]] void secondInstance(int holderPid) {
  // The listener check comes before any request: when it fails, nothing is fetched or opened and
  // the exit code is 1. A console that merely does not answer yet still ends with 0, as the other
  // instance may be starting.
  const auto cfg = loadServerConfig();
  const ServerAddress address = serverAddress(cfg);
  if (auto ours =
          platform::CheckListenerIsOurs(static_cast<int>(address.port), address.connectHost);
      !ours) {
    printErr(fmt::format("Not opening the console: {}\n", ours.error().message));
    doExit(1);
  }
  const std::string console = webConsoleAddress(cfg);
  const std::string who = holderPid > 0
                              ? fmt::format("Velmo is already running (PID {})", holderPid)
                              : std::string("Velmo is already running");
  httplib::Client client(address.connectHost, static_cast<int>(address.port));
  // Connecting, reading and writing each get 2 seconds, so a port that accepts but stays silent
  // does not hold this launcher for long.
  client.set_connection_timeout(2s);
  client.set_read_timeout(2s);
  client.set_write_timeout(2s);
  auto res = client.Get(normalizeWebUIPath(cfg.WebUIPath) + "/");
  if (res && res->status == 200) {
    print(fmt::format("{}: opening {}\n", who, console));
    openBrowser(console);
  } else {
    print(fmt::format("{}; its console at {} does not answer yet\n", who, console));
  }
  doExit(0);
}

// A server of this installation started without a launcher (`make run`, by hand) holds its
// lock: a second server would be refused, so say what a second launcher says and end.
void serverAlreadyRunning(const std::string& base) {
  if (auto holder = platform::LockFileHolder(base + "/velmo.lock")) secondInstance(*holder);
}

// A log that cannot be opened is only a warning: the launch goes on and later log calls do
// nothing.
void openLog() {
  if (auto opened = initLauncherLog(); !opened) {
    printErr(
        fmt::format("Warning: Failed to initialize launcher logging: {}\n", opened.error().what()));
    return;
  }
  // The duplicated descriptors keep the log's append mode, so console text and log lines follow
  // each other instead of overwriting.
  if (!interactiveConsole) {
    // Every console message below lands in the log file too.
    int fd = launcherLogFd();
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    setConsoleIsLog(true);
  }
}

void takeLock(const std::string& base) {
  auto lock = acquirePIDLock(base + "/velmo-launcher.lock");
  if (!lock) {
    // A second launcher ends here, before openLog, so it does not write its session header into
    // the running one's log.
    if (lock.error().liveHolder) secondInstance(lock.error().holderPid);
    // Not another launcher: something is wrong with the lock file itself, and the user must
    // hear about it rather than see nothing happen.
    openLog();
    logf("FATAL: Cannot take the launcher lock: {}", lock.error().error.what());
    fatalError("Cannot take the launcher lock: {}", lock.error().error.what());
  }
  registerLockRelease(*lock);
}

// Ends the process when a check fails, so the caller starts the server only after the interpreter
// and `.env` were found. A shortcut that cannot be made is only logged.
void installationCheckStep(const std::string& base, const std::string& exe) {
  setProgress(50, "Validating environment...", "starting");
  print(fmt::format("\n{}{}  Ready Check{}\n", style::bold, style::cyan, style::reset));
  std::string rule = "  ";
  // Appended piece by piece because this character takes three bytes in UTF-8, while the fill
  // constructor of std::string repeats a single char.
  for (int i = 0; i < 45; ++i) rule += "─";
  print(fmt::format("{}{}{}\n\n", style::dim, rule, style::reset));
  logLine("Starting environment validation...");
  if (!validateEnvironment()) {
    setPhase("Environment validation failed", "error");
    logLine("Environment validation FAILED");
    print(fmt::format("\n{}{}  [!] Some checks failed — fix the issues above and try again{}\n\n",
                      style::bold, style::red, style::reset));
    pauseBeforeExit();
    doExit(1);
  }
  print(fmt::format("\n{}{}  All checks passed{}\n\n", style::bold, style::green, style::reset));
  logLine("Environment validation PASSED");
  setProgress(60, "Environment validated", "starting");
  if (auto made = createDesktopShortcut(base, exe); !made) {
    logf("Failed to create desktop shortcut: {}", made.error().what());
  }
}

// Starts the server and the threads that serve it. They are detached and outlive this call, so
// whatever they use is handed to them by value or as a shared pointer.
RunningServer startServer(const std::string& base) {
  RunningServer server;
  server.programPath = base + "/bin/velmo";
  logf("Looking for velmo executable at: {}", server.programPath);
  if (pathMissing(server.programPath)) {
    logf("FATAL: Velmo executable not found at: {}", server.programPath);
    fatalError(
        "Velmo executable not found at {}\nMake sure you're running from the Velmo installation "
        "directory.",
        server.programPath);
  }
  logLine("Velmo executable found");
  logLine("Creating velmo process...");

  platform::SpawnOptions options;
  options.program = server.programPath;
  options.workDir = base;
  {
    // Another thread may change the environment meanwhile, so the copy is made under its lock; the
    // server gets this snapshot, and the entries logged below come from the same one.
    std::lock_guard lock(environmentLock());
    options.env = platform::CurrentEnvironment();
  }
  logLine("Environment configuration:");
  for (const auto& entry : options.env) {
    // Only these prefixes are logged, each entry through maskSecretEntry. The underscore matters:
    // PYTHON_X is listed, PYTHONPATH is not.
    if (entry.starts_with("PYTHON_") || entry.starts_with("MCP_") || entry.starts_with("DATA_"))
      logf("  {}", maskSecretEntry(entry));
  }

  const ReadinessTiming timing = readinessTimingFromEnvironment();
  // Whole seconds for the time-out message: a limit of 1500 ms shows as 1. The readiness task gets
  // the exact `timing`.
  server.readyLimitSeconds = std::chrono::duration_cast<std::chrono::seconds>(timing.limit).count();
  // Stops wait until the server, its readers, its waiter and the readiness task all run; from
  // then on the main task takes them.
  handOver([&] {
    markLogTailsStart();
    logf("Starting velmo process: {}", server.programPath);
    auto spawned = platform::Spawn(options);
    if (!spawned) {
      logf("FATAL: Error starting velmo: {}", spawned.error().what());
      fatalError("Error starting velmo: {}", spawned.error().what());
    }
    server.process = *spawned;
    logf("Velmo process started successfully (PID: {})", server.process->Pid());
    setProgress(65, "Velmo started, connecting...", "starting");

    server.stderrCapture = std::make_shared<StderrCapture>();
    // Each output needs a reader of its own: a pipe nobody empties fills up and blocks the server.
    // No capture is passed here, because reportExit repeats only standard error.
    std::thread(streamOutputWithLogging, server.process->TakeStdout(), "VELMO-STDOUT", nullptr)
        .detach();
    // Both captures are evaluated before the thread starts, and the thread's share of
    // `stderrCapture` keeps it alive while lines still arrive.
    std::thread([fd = server.process->TakeStderr(), capture = server.stderrCapture] {
      streamOutputWithLogging(fd, "VELMO-STDERR", capture.get());
    }).detach();

    print(fmt::format("\n  {}Starting services... (30-60s on first run){}\n\n", style::dim,
                      style::reset));
    logLine("Waiting for services to be ready...");
    // The result is kept in its slot, so an exit that happens before the main task begins to wait
    // is not lost.
    std::thread([process = server.process] { launchEvents().Exited(process->Wait()); }).detach();
    std::thread([timing] { launchEvents().Ready(waitForServices(timing)); }).detach();
  });
  return server;
}

// Ends the server's whole tree; false when some of it still runs afterwards.
bool stopServerTree(const RunningServer& server) {
  logf("Initiating shutdown for PID {}", server.process->Pid());
  // The stop routine learns of the server's end through this callback. It takes the Exited event
  // and leaves other kinds pending, so a further stop request or signal does not cut the wait
  // short.
  auto outcome = stopProcessTree(*server.process, [](std::chrono::milliseconds limit) {
    return launchEvents().Wait({Kind::Exited}, limit).has_value();
  });
  if (outcome.stillRunning.empty()) return true;
  logf("Shutdown incomplete: processes still running: {}", joinPids(outcome.stillRunning));
  print(fmt::format("\n  {}{}[!] Some Velmo processes did not stop (PID {}){}\n", style::bold,
                    style::red, joinPids(outcome.stillRunning), style::reset));
  return false;
}

// The exit code tells whether the whole tree is gone: 0 when nothing is left, 1 when a process
// still runs.
[[noreturn]] void handleShutdown(const RunningServer& server) {
  print(fmt::format("\n  {}Shutting down...{}\n", style::dim, style::reset));
  if (!stopServerTree(server)) {
    print("\n");
    doExit(1);
  }
  print(fmt::format("\n  {}Velmo shut down{}\n\n", style::dim, style::reset));
  holdPageForStop();
  doExit(0);
}

void printCommonCauses(const char* firstCause) {
  const auto cfg = loadServerConfig();
  std::string text = "  Common causes:\n";
  text += fmt::format("  - {}\n", firstCause);
  text += fmt::format("  - Port {} or {} already in use\n\n", cfg.ServerPort, cfg.PythonGRPCPort);
  text += "  To debug, run the Python service manually:\n";
  text += fmt::format("{}\n\n", kDebugCommand);
  print(text);
}

void reportReady(const RunningServer& server) {
  setProgress(100, "Velmo is ready!", "ready");
  const auto cfg = loadServerConfig();
  const std::string base = serverAddress(cfg).base;
  // `ui` is joined with "/" and "/mcp" below, so it must not end in a slash: "/ui" gives "/ui/"
  // and "/ui/mcp".
  const std::string ui = normalizeWebUIPath(cfg.WebUIPath);
  logLine("SUCCESS: All services are ready and running");
  std::string text =
      fmt::format("\n{}{}  Velmo is running{}\n", style::bold, style::green, style::reset);
  text += fmt::format("  {}Web UI{}  {}{}{}/\n", style::dim, style::reset, style::cyan, base, ui);
  text += fmt::format("  {}MCP   {}  {}{}{}\n", style::dim, style::reset, style::cyan, base,
                      normalizeMcpPath(cfg.ServerPath));
  text += fmt::format("  {}Stdio {}  {}{} --transport stdio{}\n", style::dim, style::reset,
                      style::cyan, server.programPath, style::reset);
  text += fmt::format("\n  {}MCP setup guide: {}{}{}/mcp{}\n", style::dim, style::cyan, base, ui,
                      style::reset);
  text += fmt::format("\n  {}Press Ctrl+C to stop{}\n\n", style::dim, style::reset);
  print(text);
  logLine("Launcher now monitoring velmo process...");
}

// The logs are shown before the server is stopped, so its shutdown lines do not crowd out the
// cause. The result of stopServerTree is not needed, since the exit code is 1 either way.
[[noreturn]] void reportTimeout(const RunningServer& server) {
  setProgress(95, "Service startup timed out", "error");
  logf("TIMEOUT: Services did not become ready within {} seconds", server.readyLimitSeconds);
  print(fmt::format("\n  {}{}[!] Timeout waiting for services ({}s){}\n\n", style::bold,
                    style::yellow, server.readyLimitSeconds, style::reset));
  print("  Services did not become ready. Checking logs for errors...\n\n");
  showGoLogs();
  showPythonLogs();
  printCommonCauses("Python dependencies missing or broken");
  // A server that never answered is stopped, so it holds no port or lock the next start needs.
  print(fmt::format("  {}Stopping the server...{}\n", style::dim, style::reset));
  stopServerTree(server);
  print("\n");
  pauseBeforeExit();
  doExit(1);
}

// An exit before readiness counts as a crash even with status 0, so the status is not asked for.
[[noreturn]] void reportCrash() {
  setPhase("Service crashed", "error");
  logLine("FATAL: Velmo process died during startup");
  print(fmt::format("\n  {}{}[!] Service crashed during startup{}\n\n", style::bold, style::red,
                    style::reset));
  print(
      "  The service started but exited before becoming ready.\n  Checking logs for errors...\n\n");
  showGoLogs();
  showPythonLogs();
  printCommonCauses("Python service failed to start (missing dependencies)");
  pauseBeforeExit();
  doExit(1);
}

// Handles an exit after readiness: success ends with 0, anything else prints the evidence and ends
// with 1. The half-second pause stands in for a join, since the reader threads are detached.
[[noreturn]] void reportExit(const RunningServer& server, const platform::ExitStatus& status) {
  // The readers write the server's last lines first.
  std::this_thread::sleep_for(500ms);
  if (status.success) {
    print(fmt::format("\n  {}Velmo stopped{}\n\n", style::dim, style::reset));
    doExit(0);
  }
  logf("FATAL: Velmo stopped with error: {}", status.Text());
  print(fmt::format("\n  {}{}[!] Velmo stopped with an error{}\n\n", style::bold, style::red,
                    style::reset));
  printErr(fmt::format("  {}{}{}\n\n", style::red, status.Text(), style::reset));

  std::string captured;
  for (const auto& line : server.stderrCapture->Lines()) captured += line + "\n";
  // Trimming before splitting keeps blank lines at either end from using up the 20 places; with
  // nothing left the section is skipped.
  if (auto trimmed = base::TrimSpace(captured); !trimmed.empty()) {
    std::vector<std::string> pieces = base::Split(trimmed, '\n');
    // Keeps the newest lines: of 35, the first 15 are dropped.
    if (pieces.size() > 20) pieces.erase(pieces.begin(), pieces.end() - 20);
    std::string text;
    for (const auto& piece : pieces) text += "  " + piece + "\n";
    print(text + "\n");
    logLine("Captured stderr from velmo process:");
    for (const auto& piece : pieces) logf("STDERR: {}", piece);
  }
  showGoLogs();
  showPythonLogs();
  print(
      fmt::format("  To debug:\n  - Check logs: logs/velmo-python.log\n"
                  "  - Run Python service manually:\n{}\n\n",
                  kDebugCommand));
  pauseBeforeExit();
  doExit(1);
}

}  // namespace

// Only the last folder's name counts: "/opt/velmo/bin/velmo-launcher" and
// "/opt/velmo/velmo-launcher" both give "/opt/velmo". A bare file name gives an empty string.
std::string baseFolderOf(const std::string& executable) {
  fs::path folder = fs::path(executable).parent_path();
  // An installed launcher lives in <installation>/bin, beside the server.
  if (folder.filename() == "bin") folder = folder.parent_path();
  return folder.string();
}

void runLauncher() {
  // 1. Console.
  if (!keepConsoleWindow) hideCurrentConsole();
  if (interactiveConsole) clearScreen();
  // 2. Banner, before any log exists.
  print(launcherBanner());

  // 3. The installation is the working folder from here on.
  auto exe = platform::ExecutablePath();
  if (!exe) fatalError("Failed to determine executable path: {}", exe.error().what());
  const std::string base = baseFolderOf(*exe);
  // Later steps use relative paths such as `logs` and `.env`, so going on from another folder
  // would check and write in the wrong place.
  if (::chdir(base.c_str()) != 0) {
    fatalError("Failed to change directory: chdir {}: {}", base, std::strerror(errno));
  }

  // 4. One launcher per installation; from here on a stop ends what we started.
  takeLock(base);
  // With the launcher lock already ours, a holder of the server's lock does not belong to a
  // launcher that still runs. This must come before startServer, whose own server would otherwise
  // be taken for another one.
  serverAlreadyRunning(base);
  catchStopSignals();

  // 5. Log.
  openLog();

  // 6. The progress page.
  if (auto page = startLauncherWebUI()) openBrowser(*page);

  // 7. Where we run.
  logf("Executable path: {}", *exe);
  logf("Base directory: {}", base);

  // 8, 9. Set-up, installation check, shortcut.
  firstTimeSetupStep();
  installationCheckStep(base, *exe);

  // 10. The server.
  const RunningServer server = startServer(base);

  // 11, 12. Start-up wait: ready, timed out, crashed, or told to stop.
  auto first = launchEvents().Wait({Kind::StopRequest, Kind::Signal, Kind::Exited, Kind::Ready});
  // A wait without a limit returns only with an event, so `first` holds one. The order of kinds
  // settles ties: a stop request and an exit pending together give a shutdown, an exit and a
  // readiness result give a crash report. The cases without a break end in functions that do not
  // return.
  switch (first->kind) {
    case Kind::StopRequest:
      logLine("Shutdown requested from UI");
      handleShutdown(server);
    case Kind::Signal:
      logf("Received signal: {}", platform::signalName(first->signal));
      handleShutdown(server);
    case Kind::Exited:
      reportCrash();
    case Kind::Ready:
      if (!first->ready) reportTimeout(server);
      reportReady(server);
      break;
  }

  // 13. Monitoring: the server's end, a stop request or a signal.
  auto next = launchEvents().Wait({Kind::Exited, Kind::StopRequest, Kind::Signal});
  // Exited comes first now: a server that ended just as a signal arrived has its real exit status
  // reported.
  switch (next->kind) {
    case Kind::Exited:
      reportExit(server, next->exit);
    case Kind::StopRequest:
      logLine("Shutdown requested from UI");
      handleShutdown(server);
    case Kind::Signal:
      logf("Received signal: {}", platform::signalName(next->signal));
      handleShutdown(server);
    case Kind::Ready:
      break;
  }
  doExit(1);
}

}  // namespace velmo::launcher
