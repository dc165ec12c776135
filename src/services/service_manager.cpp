#include "services/service_manager.h"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "platform/socket_owner.h"

namespace velmo::services {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kEarlyExitWindow = 3s;
// How long the end of a backend waits for the rest of its standard error.
constexpr auto kStderrTailWait = 2s;
constexpr auto kEarlyExitStep = 300ms;
constexpr auto kPortProbeTimeout = 500ms;
constexpr auto kStopGrace = 5s;
// The backend's words when it must wait for a knowledge base held by another backend (one
// still stopping), and when that wait is over.
constexpr std::string_view kWaitingForStore = "Waiting for the knowledge base";
constexpr std::string_view kStoreFree = "The knowledge base is free after";

std::string absoluteUnder(const std::string& root, const std::string& path,
                          const std::string& fallback) {
  fs::path p(path.empty() ? fallback : path);
  if (p.is_relative() && !root.empty()) p = fs::path(root) / p;
  return p.lexically_normal().string();
}

}  // namespace

void ServiceManager::StartNote::Follow(std::string_view line) {
  if (auto at = line.find(kWaitingForStore); at != std::string_view::npos) {
    std::lock_guard lock(mu);
    text = line.substr(at);
  } else if (line.find(kStoreFree) != std::string_view::npos) {
    std::lock_guard lock(mu);
    text.clear();
  }
}

std::string ServiceManager::StartNote::Text() const {
  std::lock_guard lock(mu);
  return text;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  auto h = total / 3600;
  auto m = (total / 60) % 60;
  auto s = total % 60;
  if (h > 0) return fmt::format("{}h {}m {}s", h, m, s);
  if (m > 0) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}s", s);
}

ServiceManager::ServiceManager(config::Config cfg, std::shared_ptr<RingBuffer> goLogBuffer,
                               std::shared_ptr<RingBuffer> pythonLogBuffer)
    : cfg_(std::move(cfg)),
      goLogBuffer_(goLogBuffer ? std::move(goLogBuffer) : std::make_shared<RingBuffer>()),
      pythonLogBuffer_(pythonLogBuffer ? std::move(pythonLogBuffer)
                                       : std::make_shared<RingBuffer>()),
      restarts_(cfg_.PythonMaxAutoRestarts) {}

ServiceManager::~ServiceManager() {
  // A backend still running at this point would keep its exit watcher waiting forever.
  std::shared_ptr<PythonProcess> process;
  {
    std::unique_lock lock(mu_);
    process = pythonCmd_;
  }
  if (process && !process->process()->Exited()) {
    (void)platform::TerminateProcessTree(process->Pid(), true);
  }
  {
    std::lock_guard lock(waitMu_);
    ending_ = true;
    waitEnd_.notify_all();
  }
  // Joined outside watchersMu_: a watcher that is restarting the backend takes it to add one.
  std::vector<std::jthread> watchers;
  {
    std::lock_guard lock(watchersMu_);
    watchers.swap(watchers_);
  }
  watchers.clear();  // joins
}

void ServiceManager::SetLogger(logging::Logger logger) {
  std::unique_lock lock(mu_);
  logger_ = std::move(logger);
}

void ServiceManager::SetEncryptionKey(std::vector<uint8_t> key) {
  std::unique_lock lock(mu_);
  encryptionKey_ = std::move(key);
}

void ServiceManager::SetSleeperForTesting(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

void ServiceManager::SetProcessExitHandler(ExitHandler handler) {
  exitHandler_ = std::move(handler);
}

void ServiceManager::sleep(std::chrono::nanoseconds d) const {
  if (sleeper_) {
    sleeper_(d);
    return;
  }
  std::unique_lock lock(waitMu_);
  waitEnd_.wait_for(lock, d, [&] { return ending_; });
}

base::Status ServiceManager::checkPortIsOurs(bool* stranger) const {
  *stranger = false;
  auto targets = pythonclient::LocalBackendAddresses(cfg_.PythonGRPCHost);
  if (!targets) return std::unexpected(targets.error());
  // Only a listener that a connection to the backend's address could reach is a concern.
  return platform::CheckListenersAreOurs(static_cast<int>(cfg_.PythonGRPCPort), *targets, stranger);
}

base::Status ServiceManager::StartPythonService() {
  {
    std::lock_guard ending(waitMu_);
    if (ending_) return base::Fail("the service manager is shutting down");
  }
  std::unique_lock lock(mu_);
  if (pythonStatus_ == "running" || pythonStatus_ == "starting") {
    return base::Fail(fmt::format("Python service is already {}", pythonStatus_));
  }
  logging::Logger log = logger_;
  log.Info().Msg("Starting Python service");
  pythonStatus_ = "starting";
  pythonError_.clear();

  std::string addr = fmt::format("{}:{}", cfg_.PythonGRPCHost, cfg_.PythonGRPCPort);
  refusedByStranger_ = false;
  // Whoever listens there would get every query and the data key: another user's process must
  // not be taken for the backend. A backend started now is reached over its private socket, so
  // a stranger on the port costs it nothing; only the reattaching is off (and on a failure to
  // tell, the start fails and mu_ is released).
  auto portIsOurs = [&]() -> base::Status {
    bool stranger = false;
    auto held = checkPortIsOurs(&stranger);
    if (!held && stranger) {
      refusedByStranger_ = true;
      log.Warn()
          .Str("addr", addr)
          .Err(held.error())
          .Msg(
              "Python gRPC port is not ours; the backend started now serves over its private "
              "socket");
    } else if (!held) {
      pythonStatus_ = "failed";
      pythonError_ = held.error().message;
      lock.unlock();
      log.Error().Str("addr", addr).Err(held.error()).Msg("Python gRPC port is not ours");
    }
    return held;
  };
  // Asked before connecting at all.
  if (auto held = portIsOurs(); !held && !refusedByStranger_) return held;
  bool reattach = !refusedByStranger_ && platform::IsPortListening(addr, kPortProbeTimeout);
  if (reattach) {
    // Asked again: the port may have changed hands between the two looks.
    if (auto held = portIsOurs(); !held && !refusedByStranger_) return held;
    reattach = !refusedByStranger_;
  }
  if (reattach) {
    log.Info()
        .Str("addr", addr)
        .Msg("Python gRPC port already in use — reattaching to existing service (skipping spawn)");
    pythonStatus_ = "running";
    pythonStarted_ = std::chrono::system_clock::now();
    pythonStartedSteady_ = std::chrono::steady_clock::now();
    lock.unlock();
    backendChanged();
    return {};
  }

  if (!isQdrantShared()) {
    std::string qaddr = fmt::format("127.0.0.1:{}", getQdrantHTTPPort());
    if (platform::IsPortListening(qaddr, kPortProbeTimeout)) {
      log.Warn()
          .Str("addr", qaddr)
          .Msg(
              "Qdrant port already in use — set DATA_DOCUMENTS_QDRANT_SHARED=true to reuse the "
              "existing instance, or stop it first");
    }
  }

  PythonProcessOptions opts;
  opts.servicePath =
      absoluteUnder(cfg_.RootDir, cfg_.PythonServicePath, "python_service/velmo_service.py");
  opts.venvPath = absoluteUnder(cfg_.RootDir, cfg_.PythonVenvPath, ".venv");
  opts.workDir = cfg_.RootDir;
  opts.encryptionKey = encryptionKey_;
  std::shared_ptr<RingBuffer> buffer = pythonLogBuffer_;
  auto note = std::make_shared<StartNote>();
  startNote_ = note;
  auto spawned = SpawnPythonProcess(
      log,
      [buffer, note](std::string_view level, std::string_view line) {
        buffer->Append(level, line);
        note->Follow(line);
      },
      opts);
  if (!spawned) {
    pythonStatus_ = "failed";
    pythonError_ = spawned.error().message;
    lock.unlock();
    log.Error().Err(spawned.error()).Msg("Failed to start Python service");
    return std::unexpected(spawned.error());
  }
  pythonCmd_ = *spawned;
  answered_ = false;
  // Only an automatic restart starts while one is under way.
  spawnedByRestart_ = restarts_.InProgress();
  restarts_.Spawned();
  pythonStarted_ = std::chrono::system_clock::now();
  pythonStartedSteady_ = std::chrono::steady_clock::now();
  {
    std::lock_guard wl(watchersMu_);
    watchers_.emplace_back([this, process = *spawned] { monitorPythonProcess(process); });
  }
  // "started successfully" waits for its first answer (BackendAnswered).
  log.Info().Int("pid", (*spawned)->Pid()).Msg("Python service spawned; waiting for it to answer");
  const std::shared_ptr<PythonProcess> started = pythonCmd_;
  lock.unlock();
  backendChanged();

  return checkEarlyExit(started);
}

base::Status ServiceManager::checkEarlyExit(const std::shared_ptr<PythonProcess>& started) {
  auto until = std::chrono::steady_clock::now() + kEarlyExitWindow;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kEarlyExitStep);
    std::shared_lock lock(mu_);
    // Only the exit watcher's record is a crash: it also drops the handle. The health monitor
    // marks a backend that is still coming up "failed" as well, while it keeps running.
    if (pythonStatus_ == "failed" && pythonCmd_ != started) {
      return base::Fail(fmt::format("Python service crashed on startup: {}", pythonError_));
    }
    if (pythonStatus_ != "starting" && pythonStatus_ != "failed") return {};
  }
  return {};
}

void ServiceManager::monitorPythonProcess(std::shared_ptr<PythonProcess> process) {
  // The process is handed over at spawn, so a stop that clears the handle first cannot leave
  // this watcher without anything to wait for.
  if (!process) return;
  platform::ExitStatus exit = process->Wait();
  const auto ended = std::chrono::system_clock::now();
  const bool restart = recordExit(process, exit);
  backendChanged();
  // However the process ended, the work handed to it ended with it.
  if (exitHandler_) exitHandler_(exit.success ? "exit status 0" : exit.Text(), ended);
  // Brought back at once, not after failed health checks.
  if (restart) attemptRestart(RestartCause::Exit);
}

bool ServiceManager::exitIsACrash(const std::shared_ptr<PythonProcess>& process) const {
  // "failed" too: the health monitor's verdict on a live process; its exit is a crash. A stop
  // or restart under way has set another status, so the status alone tells.
  return (pythonStatus_ == "running" || pythonStatus_ == "starting" || pythonStatus_ == "failed") &&
         pythonCmd_ == process;
}

bool ServiceManager::recordExit(const std::shared_ptr<PythonProcess>& process,
                                const platform::ExitStatus& exit) {
  logging::Logger log;
  bool answered;
  {
    std::shared_lock lock(mu_);
    if (!exitIsACrash(process)) return false;
    log = logger_;
    answered = answered_;
  }
  // Why it ended is in what it wrote last about its faults, which the readers may still be
  // taking in.
  std::string lines;
  for (const auto& line : process->errorTail()->Lines(kStderrTailWait)) {
    lines += (lines.empty() ? "" : "\n") + line;
  }
  log.Error()
      .Err(std::string_view(exit.Text()))
      .Str("last_errors", lines)
      .Msg(answered ? "Python service exited unexpectedly"
                    : "Python service exited unexpectedly while starting");
  std::string error = exit.success ? "Process exited unexpectedly"
                                   : fmt::format("Process crashed: {}", exit.Text());
  if (!lines.empty()) error += "; its last error output:\n" + lines;

  std::unique_lock lock(mu_);
  // Re-checked: a stop or restart may have begun while the lock was free.
  if (!exitIsACrash(process)) return false;
  pythonStatus_ = "failed";
  pythonError_ = error;
  pythonCmd_.reset();
  restarts_.Crashed();
  return answered || spawnedByRestart_;
}

base::Status ServiceManager::StopPythonService() {
  std::shared_ptr<PythonProcess> process;
  logging::Logger log;
  {
    std::unique_lock lock(mu_);
    process = pythonCmd_;
    pythonStatus_ = "stopping";
    log = logger_;
  }

  base::Status pythonResult;
  if (process) {
    log.Info().Msg("Stopping Python service");
    pythonResult = StopPythonProcess(process, kStopGrace, log);
    std::unique_lock lock(mu_);
    if (pythonCmd_ == process) pythonCmd_.reset();
    pythonStatus_ = "stopped";
    if (!pythonResult) pythonError_ = pythonResult.error().message;
  } else {
    std::unique_lock lock(mu_);
    pythonStatus_ = "stopped";
  }

  backendChanged();

  base::Status qdrantResult;
  if (process) qdrantResult = StopQdrantService();

  if (!pythonResult && !qdrantResult) {
    return base::Fail(fmt::format("python stop error: {}; qdrant stop error: {}",
                                  pythonResult.error().message, qdrantResult.error().message));
  }
  if (!pythonResult) return pythonResult;
  return qdrantResult;
}

base::Status ServiceManager::RestartPythonService() {
  logging::Logger log;
  {
    std::unique_lock lock(mu_);
    pythonStatus_ = "restarting";
    log = logger_;
  }
  log.Info().Msg("Restarting Python service");
  if (auto st = StopPythonService(); !st) {
    log.Warn().Err(st.error()).Msg("Error stopping Python service during restart");
  }
  sleep(1s);
  return StartPythonService();
}

void ServiceManager::BackendAnswered() { UpdateStatus("running", ""); }

void ServiceManager::noteAnswered(std::unique_lock<std::shared_mutex>& lock) {
  if (!pythonCmd_ || answered_) return;
  answered_ = true;
  const int pid = pythonCmd_->Pid();
  logging::Logger log = logger_;
  lock.unlock();
  log.Info().Int("pid", pid).Msg("Python service started successfully");
}

void ServiceManager::UpdateStatus(std::string_view status, std::string_view lastError) {
  std::unique_lock lock(mu_);
  if (pythonStatus_ != "starting" && pythonStatus_ != "running" && pythonStatus_ != "failed") {
    return;
  }
  pythonStatus_ = std::string(status);
  pythonError_ = std::string(lastError);
  // A passing check is an answer too.
  if (status == "running") noteAnswered(lock);
}

bool ServiceManager::RestartInProgress() const {
  std::shared_lock lock(mu_);
  return restarts_.InProgress();
}

ServiceStatus ServiceManager::GetPythonStatus() const {
  std::shared_lock lock(mu_);
  ServiceStatus st;
  st.Name = "Python Service";
  st.Status = pythonStatus_;
  if (pythonStatus_ == "running" || pythonStatus_ == "starting") {
    st.Uptime = formatDuration(std::chrono::steady_clock::now() - pythonStartedSteady_);
  }
  st.RestartCount = restarts_.Count();
  st.LastError = pythonError_;
  // A backend that waits for its knowledge base does not answer yet: say why, rather than
  // leave it blank or show the failed health checks that the wait causes.
  if (pythonCmd_ && startNote_ && (pythonStatus_ == "starting" || pythonStatus_ == "failed")) {
    if (std::string waiting = startNote_->Text(); !waiting.empty()) st.LastError = waiting;
  }
  return st;
}

std::vector<LogLine> ServiceManager::GetLogs(std::string_view service, int64_t since,
                                             int max) const {
  if (service == "go") return goLogBuffer_->GetLines(since, max);
  if (service == "python") return pythonLogBuffer_->GetLines(since, max);
  return {};
}

int64_t ServiceManager::GetLogCount(std::string_view service) const {
  if (service == "go") return goLogBuffer_->GetCount();
  if (service == "python") return pythonLogBuffer_->GetCount();
  return 0;
}

bool ServiceManager::AttemptAutoRestart() { return attemptRestart(RestartCause::HealthChecks); }

bool ServiceManager::attemptRestart(RestartCause cause) {
  for (;;) {
    // Another user's program on the port no longer stops a start: the backend started is
    // reached over its private socket.
    std::unique_lock lock(mu_);
    logging::Logger log = logger_;
    const auto granted = restarts_.Request(cause);
    if (granted.verdict != RestartPolicy::Verdict::Restart) {
      refuseRestart(granted.verdict, cause, lock);
      return false;
    }
    lock.unlock();

    log.Info()
        .Int("attempt", granted.attempt)
        .Int("max", cfg_.PythonMaxAutoRestarts)
        .Dur("backoff", granted.backoff)
        .Str("cause", cause == RestartCause::Exit ? "exit" : "health checks")
        .Msg("Attempting auto-restart of Python service");
    sleep(granted.backoff);
    bool ending;
    {
      std::lock_guard end(waitMu_);
      ending = ending_;
    }
    bool make = !ending;
    if (make && cause == RestartCause::Exit) {
      // Someone else has started or stopped the backend meanwhile: that stands.
      std::shared_lock relock(mu_);
      make = pythonStatus_ == "failed" && !pythonCmd_;
    }
    base::Status result;
    if (make) result = RestartPythonService();
    bool again;
    {
      std::unique_lock relock(mu_);
      again = restarts_.Finish(make);
      // An exit came in meanwhile; only one that left no backend (the one this restart started
      // ended during or just after its start) calls for the next restart.
      again = again && !ending && pythonStatus_ == "failed" && !pythonCmd_;
    }
    if (make && !result) log.Error().Err(result.error()).Msg("Auto-restart failed");
    if (!again) return make && result.has_value();
    cause = RestartCause::Exit;
  }
}

void ServiceManager::refuseRestart(RestartPolicy::Verdict verdict, RestartCause cause,
                                   std::unique_lock<std::shared_mutex>& lock) {
  logging::Logger log = logger_;
  switch (verdict) {
    case RestartPolicy::Verdict::Busy:
      lock.unlock();
      if (cause == RestartCause::Exit) {
        log.Info().Msg("Python service ended during an automatic restart; that restart goes on");
      } else {
        log.Warn().Msg("Auto-restart skipped: restart already in progress");
      }
      return;
    case RestartPolicy::Verdict::Exhausted: {
      const int count = restarts_.Count();
      // Given up at this exit: the card and the calls say so, and what to do.
      const bool gaveUp = cause == RestartCause::Exit && restarts_.GaveUp() && !pythonCmd_;
      if (gaveUp && pythonStatus_ == "failed") {
        pythonError_ = restarts_.GaveUpText() + ". " + pythonError_;
      }
      lock.unlock();
      log.Error()
          .Int("restart_count", count)
          .Int("max_restarts", cfg_.PythonMaxAutoRestarts)
          .Msg("Max auto-restarts exceeded");
      if (gaveUp) backendChanged();
      return;
    }
    case RestartPolicy::Verdict::Restart:
      return;
  }
}

void ServiceManager::ResetRestartCount() {
  std::unique_lock lock(mu_);
  restarts_.Healthy();
}

bool ServiceManager::PortHeldByStranger() const {
  std::shared_lock lock(mu_);
  return refusedByStranger_;
}

bool ServiceManager::RestartsExhausted() const {
  std::shared_lock lock(mu_);
  return restarts_.Exhausted();
}

bool ServiceManager::OwnsProcess() const {
  std::shared_lock lock(mu_);
  return pythonCmd_ != nullptr;
}

pythonclient::ExpectedBackend ServiceManager::ExpectedBackend() const {
  std::shared_lock lock(mu_);
  if (pythonCmd_) return {pythonCmd_->Pid(), pythonCmd_->SocketPath(), ""};
  return {0, "", restarts_.GaveUp() ? restarts_.GaveUpText() : ""};
}

void ServiceManager::SetBackendChangeHandler(std::function<void()> handler) {
  std::lock_guard lock(changeMu_);
  changeHandler_ = std::move(handler);
}

void ServiceManager::backendChanged() const {
  std::function<void()> handler;
  {
    std::lock_guard lock(changeMu_);
    handler = changeHandler_;
  }
  if (handler) handler();
}

std::chrono::system_clock::time_point ServiceManager::startedAt() const {
  std::shared_lock lock(mu_);
  return pythonStarted_;
}

base::Status ServiceManager::StopQdrantService() {
  std::lock_guard qlock(qdrantMu_);
  logging::Logger log;
  {
    std::shared_lock lock(mu_);
    log = logger_;
  }
  return stopQdrant(cfg_.RootDir, startedAt(), log);
}

}  // namespace velmo::services
