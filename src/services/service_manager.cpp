#include "services/service_manager.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "config/env.h"
#include "platform/process.h"
#include "platform/socket_owner.h"

namespace velmo::services {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kEarlyExitWindow = 3s;
// How long the end of a backend that never answered waits for the rest of its standard error.
constexpr auto kStderrTailWait = 2s;
constexpr auto kEarlyExitStep = 300ms;
constexpr auto kPortProbeTimeout = 500ms;
constexpr auto kStopGrace = 5s;
constexpr auto kQdrantStopWait = 5s;
constexpr auto kQdrantPollStep = 200ms;
constexpr auto kPidFileSlack = 2s;
constexpr std::chrono::nanoseconds kRestartBackoffs[] = {5s, 15s, 30s};
// The backend's words when it must wait for a knowledge base held by another backend (one
// still stopping), and when that wait is over.
constexpr std::string_view kWaitingForStore = "Waiting for the knowledge base";
constexpr std::string_view kStoreFree = "The knowledge base is free after";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string absoluteUnder(const std::string& root, const std::string& path,
                          const std::string& fallback) {
  fs::path p(path.empty() ? fallback : path);
  if (p.is_relative() && !root.empty()) p = fs::path(root) / p;
  return p.lexically_normal().string();
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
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

bool isQdrantShared() {
  std::string v = config::getenv("DATA_DOCUMENTS_QDRANT_SHARED", "");
  if (v.empty()) v = config::getenv("QDRANT_SHARED", "");
  v = lower(v);
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

int getQdrantHTTPPort() {
  int64_t port = config::getenvIntFallback("QDRANT_HTTP_PORT", 0);
  return port > 0 && port <= std::numeric_limits<int>::max() ? static_cast<int>(port) : 6333;
}

std::chrono::nanoseconds restartBackoff(int restartCount) {
  constexpr int n = static_cast<int>(std::size(kRestartBackoffs));
  return kRestartBackoffs[std::clamp(restartCount, 0, n - 1)];
}

ServiceManager::ServiceManager(config::Config cfg, std::shared_ptr<RingBuffer> goLogBuffer,
                               std::shared_ptr<RingBuffer> pythonLogBuffer)
    : cfg_(std::move(cfg)),
      goLogBuffer_(goLogBuffer ? std::move(goLogBuffer) : std::make_shared<RingBuffer>()),
      pythonLogBuffer_(pythonLogBuffer ? std::move(pythonLogBuffer)
                                       : std::make_shared<RingBuffer>()) {}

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
  const int port = static_cast<int>(cfg_.PythonGRPCPort);
  auto listeners = platform::TcpListeners(port);
  if (!listeners) {
    return base::Fail(
        fmt::format("cannot tell who holds port {}: {}", port, listeners.error().message));
  }
  // Only a listener that a connection to the backend's address could reach is a concern.
  for (const auto& listener : *listeners) {
    if (listener.uid == platform::CurrentUser()) continue;
    for (const auto& target : *targets) {
      if (platform::CouldTakeConnection(listener, target)) {
        *stranger = true;
        return base::Fail(
            fmt::format("port {} is held by another user's process (uid {})", port, listener.uid));
      }
    }
  }
  return {};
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
  const bool crashedAfterAnswering = recordExit(process, exit);
  backendChanged();
  // However the process ended, the work handed to it ended with it.
  if (exitHandler_) exitHandler_(exit.success ? "exit status 0" : exit.Text(), ended);
  // A backend that had been serving is brought back at once, not after failed health checks.
  if (crashedAfterAnswering) attemptRestart(true);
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
  std::string error = exit.success ? "Process exited unexpectedly"
                                   : fmt::format("Process crashed: {}", exit.Text());
  if (answered) {
    log.Error().Err(std::string_view(exit.Text())).Msg("Python service exited unexpectedly");
  } else {
    // It never came up: why is in what it wrote last about its faults, which the readers may
    // still be taking in.
    auto tail = process->errorTail()->Lines(kStderrTailWait);
    std::string lines;
    for (const auto& line : tail) lines += (lines.empty() ? "" : "\n") + line;
    log.Error()
        .Err(std::string_view(exit.Text()))
        .Str("last_errors", lines)
        .Msg("Python service exited unexpectedly while starting");
    if (!lines.empty()) error += "; its last error output:\n" + lines;
  }

  std::unique_lock lock(mu_);
  // Re-checked: a stop or restart may have begun while the lock was free.
  if (!exitIsACrash(process)) return false;
  pythonStatus_ = "failed";
  pythonError_ = error;
  pythonCmd_.reset();
  return answered;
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
  return restartInProgress_;
}

ServiceStatus ServiceManager::GetPythonStatus() const {
  std::shared_lock lock(mu_);
  ServiceStatus st;
  st.Name = "Python Service";
  st.Status = pythonStatus_;
  if (pythonStatus_ == "running" || pythonStatus_ == "starting") {
    st.Uptime = formatDuration(std::chrono::steady_clock::now() - pythonStartedSteady_);
  }
  st.RestartCount = restartCount_;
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

bool ServiceManager::AttemptAutoRestart() { return attemptRestart(false); }

bool ServiceManager::attemptRestart(bool afterExit) {
  std::unique_lock lock(mu_);
  logging::Logger log = logger_;
  if (restartInProgress_) {
    lock.unlock();
    log.Warn().Msg("Auto-restart skipped: restart already in progress");
    return false;
  }
  if (restartCount_ >= cfg_.PythonMaxAutoRestarts) {
    int count = restartCount_;
    lock.unlock();
    log.Error()
        .Int("restart_count", count)
        .Int("max_restarts", cfg_.PythonMaxAutoRestarts)
        .Msg("Max auto-restarts exceeded");
    return false;
  }
  auto backoff = restartBackoff(restartCount_);
  ++restartCount_;
  int attempt = restartCount_;
  restartInProgress_ = true;
  lock.unlock();

  log.Info()
      .Int("attempt", attempt)
      .Int("max", cfg_.PythonMaxAutoRestarts)
      .Dur("backoff", backoff)
      .Str("cause", afterExit ? "exit" : "health checks")
      .Msg("Attempting auto-restart of Python service");
  sleep(backoff);
  {
    std::lock_guard ending(waitMu_);
    if (ending_) return false;
  }
  if (afterExit) {
    std::unique_lock relock(mu_);
    // Someone else has started or stopped the backend meanwhile: that stands.
    if (pythonStatus_ != "failed" || pythonCmd_) {
      restartInProgress_ = false;
      --restartCount_;
      return false;
    }
  }
  base::Status result = RestartPythonService();
  {
    std::unique_lock relock(mu_);
    restartInProgress_ = false;
  }
  if (!result) {
    log.Error().Err(result.error()).Msg("Auto-restart failed");
    return false;
  }
  return true;
}

void ServiceManager::ResetRestartCount() {
  std::unique_lock lock(mu_);
  restartCount_ = 0;
}

bool ServiceManager::PortHeldByStranger() const {
  std::shared_lock lock(mu_);
  return refusedByStranger_;
}

bool ServiceManager::RestartsExhausted() const {
  std::shared_lock lock(mu_);
  return restartCount_ >= cfg_.PythonMaxAutoRestarts;
}

bool ServiceManager::OwnsProcess() const {
  std::shared_lock lock(mu_);
  return pythonCmd_ != nullptr;
}

pythonclient::ExpectedBackend ServiceManager::ExpectedBackend() const {
  std::shared_lock lock(mu_);
  if (!pythonCmd_) return {};
  return {pythonCmd_->Pid(), pythonCmd_->SocketPath()};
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
  if (isQdrantShared()) {
    log.Info().Msg("Qdrant is configured as shared; skipping shutdown");
    return {};
  }

  std::string path = (fs::path(cfg_.RootDir) / "qdrant.pid").string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  std::ifstream in(path);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Fail(fmt::format("read {}: failed", path));
  in.close();

  auto remove = [&] {
    std::error_code ec;
    fs::remove(path, ec);
  };

  std::string_view text = content;
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      pid > std::numeric_limits<int>::max() || pid < std::numeric_limits<int>::min()) {
    log.Warn().Str("path", path).Msg("Removing qdrant.pid: unparseable content");
    remove();
    return {};
  }

  auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto started = startedAt();
  if (started == std::chrono::system_clock::time_point{} || written + kPidFileSlack < started) {
    log.Warn()
        .Int("pid", pid)
        .Str("pid_file_written", rfc3339(written))
        .Msg("Stale qdrant.pid from a previous session — removing without signalling process");
    remove();
    return {};
  }

  int id = static_cast<int>(pid);
  if (!platform::IsProbablyQdrant(id)) {
    log.Warn()
        .Int("pid", pid)
        .Msg(
            "PID in qdrant.pid does not appear to be a Qdrant process — removing file without "
            "signalling");
    remove();
    return {};
  }
  if (auto open = platform::OpenProcess(id); !open) return open;
  log.Info().Int("pid", pid).Msg("Stopping Qdrant");

  base::Status result = platform::TerminateProcessTree(id, false);
  if (!result) log.Warn().Err(result.error()).Msg("Failed to send Qdrant termination signal");
  auto until = std::chrono::steady_clock::now() + kQdrantStopWait;
  while (std::chrono::steady_clock::now() < until && platform::IsProcessAlive(id)) {
    std::this_thread::sleep_for(kQdrantPollStep);
  }
  if (platform::IsProcessAlive(id)) (void)platform::KillProcess(id);
  remove();
  return result;
}

}  // namespace velmo::services
