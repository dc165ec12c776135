/*
 * Starts the Python backend as a child process, relays its output line by line and stops it
 * together with its descendants. SpawnPythonProcess picks the interpreter, makes a private folder
 * for the RPC socket, builds the environment and launches. Two detached threads then run
 * readOutput on stdout and stderr, passing lines to the caller's callback and, for stderr and
 * error lines, to a shared OutputTail. Each thread calls End once its stream is finished, which is
 * what OutputTail::Lines waits for. StopPythonProcess asks for an end first and forces it after
 * the grace period.
 */
#include "services/python_process.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/hex.h"

namespace velmo::services {

namespace fs = std::filesystem;

namespace {

constexpr size_t kInitialLineBuffer = 64 * 1024;
// Applies to each stream separately: tagged errors 1 to 100 are echoed, the 101st logs the notice
// and later ones are only counted. The notice spells the number out, so change both together.
constexpr int kMaxLoggedErrorLines = 100;

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, which bytes above 127 have where char
  // is signed; hence the unsigned cast.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool sameName(std::string_view a, std::string_view b, bool ignoreCase) {
  return ignoreCase ? upper(a) == upper(b) : a == b;
}

std::string_view nameOf(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The folder that holds the virtual environment folder (the installation root).
fs::path venvParent(const std::string& venvPath) {
  fs::path p = fs::path(venvPath).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // "x/.venv/" -> "x/.venv"
  return p.parent_path();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Looks beside the virtual environment folder, not in it: for "/opt/app/.venv" the candidate lies
// under "/opt/app". An empty string means none was found.
std::string findBundledPython(const std::string& venvPath, const platform::HostConventions& host) {
  fs::path candidate = venvParent(venvPath) / host.bundledInterpreter;
  return fileExists(candidate.string()) ? candidate.string() : std::string();
}

// The bundled interpreter wins when it exists. The virtual environment's path is returned without
// a test; SpawnPythonProcess makes one before it starts anything.
std::string getPythonExecutable(const std::string& venvPath,
                                const platform::HostConventions& host) {
  if (auto bundled = findBundledPython(venvPath, host); !bundled.empty()) return bundled;
  return (fs::path(venvPath) / host.venvInterpreter).string();
}

bool isBundledPython(const std::string& path, const platform::HostConventions& host) {
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return slashed.find(host.bundledMarker) != std::string::npos;
}

// Builds the child's environment from inherited: the search path gets the interpreter's folders in
// front, names set here replace inherited ones, and other entries pass through in order. With path
// variable PATH, separator ':' and folder "/opt/app/.venv/bin", the entry "PATH=/usr/bin" becomes
// "PATH=/opt/app/.venv/bin:/usr/bin".
std::vector<std::string> buildEnv(const std::string& venvPath,
                                  const std::vector<uint8_t>& encryptionKey,
                                  const std::vector<std::string>& inherited,
                                  const platform::HostConventions& host) {
  std::string pythonExe = getPythonExecutable(venvPath, host);
  bool bundled = isBundledPython(pythonExe, host);

  std::vector<std::string> folders;
  if (bundled) {
    fs::path dir = fs::path(pythonExe).parent_path();
    for (const auto& sub : host.bundledSearchDirs) {
      folders.push_back(sub.empty() ? dir.string() : (dir / sub).string());
    }
  } else {
    folders.push_back((fs::path(venvPath) / host.venvScriptsDir).string());
  }
  std::string prefix;
  for (const auto& f : folders) {
    if (!prefix.empty()) prefix += host.pathListSeparator;
    prefix += f;
  }

  std::vector<std::pair<std::string, std::string>> added;
  if (!bundled) added.emplace_back("VIRTUAL_ENV", venvPath);
  added.emplace_back("PYTHONUNBUFFERED", "1");
  added.emplace_back("PYTHONIOENCODING", "utf-8");
  // 32 bytes become 64 hex digits; a key of another length adds no entry.
  if (encryptionKey.size() == 32) {
    added.emplace_back("VELMO_ENCRYPTION_KEY", base::HexEncode(encryptionKey));
  }

  std::vector<std::string> env;
  bool pathSeen = false;
  for (const auto& entry : inherited) {
    std::string_view name = nameOf(entry);
    if (sameName(name, host.pathVariable, host.envNamesIgnoreCase)) {
      // One search path entry; a second spelling of it (Windows) would only shadow the first.
      if (pathSeen) continue;
      pathSeen = true;
      std::string_view value = name.size() < entry.size()
                                   ? std::string_view(entry).substr(name.size() + 1)
                                   : std::string_view();
      env.push_back(host.pathVariable + "=" + prefix + host.pathListSeparator + std::string(value));
      continue;
    }
    bool replaced = std::any_of(added.begin(), added.end(), [&](const auto& kv) {
      return sameName(name, kv.first, host.envNamesIgnoreCase);
    });
    if (!replaced) env.push_back(entry);
  }
  if (!pathSeen) env.push_back(host.pathVariable + "=" + prefix);
  for (const auto& [name, value] : added) env.push_back(name + "=" + value);
  return env;
}

std::vector<std::string> buildEnv(const std::string& venvPath,
                                  const std::vector<uint8_t>& encryptionKey) {
  return buildEnv(venvPath, encryptionKey, platform::CurrentEnvironment(),
                  platform::HostConventionsOfThisSystem());
}

// Tests the most severe tags first, so "[INFO] fatal: disk full" is an ERROR. The match ignores
// case and may be anywhere in the line, and FATAL counts without brackets. A line with no tag gets
// defaultLevel.
std::string detectPythonLevel(std::string_view line, std::string_view defaultLevel) {
  std::string u = upper(line);
  auto has = [&](const char* tag) { return u.find(tag) != std::string::npos; };
  if (has("[ERROR]") || has("[CRITICAL]") || has("FATAL")) return "ERROR";
  if (has("[WARNING]") || has("[WARN]")) return "WARN";
  if (has("[INFO]")) return "INFO";
  if (has("[DEBUG]")) return "DEBUG";
  return std::string(defaultLevel);
}

// Reads fd to its end and then closes it, so the caller hands over ownership. Bytes gather in line
// across reads until a newline arrives, then finishLine passes the line on. The text given to
// onLine lies in that reused buffer, so a callback must copy what it keeps.
void readOutput(int fd, std::string_view defaultLevel, const LineCallback& onLine,
                logging::Logger logger) {
  int64_t totalLines = 0;
  int64_t errorLines = 0;  // every tagged error line, for the cap of the echo below
  int readError = 0;
  std::string line;
  line.reserve(kInitialLineBuffer);
  bool overflow = false;  // the current line passed the limit; its rest is being dropped
  size_t droppedBytes = 0;

  auto finishLine = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++totalLines;
    if (overflow) {
      logger.Warn()
          .Int("max_bytes", static_cast<int64_t>(kMaxLineBytes))
          .Int("dropped_bytes", static_cast<int64_t>(droppedBytes))
          .Msg("Python output line too long; truncated");
    }
    if (!line.empty()) {
      std::string level = detectPythonLevel(line, defaultLevel);
      // An untagged line on stderr is ERROR merely by default. Detecting again with an empty
      // default tells it from a tagged one, and only tagged lines are echoed and counted.
      bool tagged = level == "ERROR" && detectPythonLevel(line, "") == "ERROR";
      if (tagged) {
        ++errorLines;
        if (errorLines <= kMaxLoggedErrorLines) {
          logger.Error().Str("python", line).Msg("Python error");
        } else if (errorLines == kMaxLoggedErrorLines + 1) {
          logger.Warn().Msg(
              "Python error logging capped at 100 lines; further errors suppressed from Go logger");
        }
      }
      onLine(level, line);
    }
    line.clear();
    overflow = false;
    droppedBytes = 0;
  };

  std::vector<char> chunk(kInitialLineBuffer);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      readError = errno;
      break;
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      // One read may hold several lines or part of one: "ab", a newline and "cd" finish the line
      // "ab" and leave "cd" waiting in line for the next read.
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      // Keep up to the limit; the rest of an over-long line is read and dropped so the
      // backend never blocks on a full pipe.
      size_t room = kMaxLineBytes - std::min(line.size(), kMaxLineBytes);
      if (piece.size() > room) {
        overflow = true;
        droppedBytes += piece.size() - room;
        piece = piece.substr(0, room);
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      finishLine();
      data.remove_prefix(nl + 1);
    }
  }
  // The output may end without a newline; its last line is delivered too.
  if (!line.empty() || overflow) finishLine();
  ::close(fd);

  if (readError != 0) {
    logger.Error()
        .Err(std::string_view(std::strerror(readError)))
        .Int("total_lines_read", totalLines)
        .Msg("Error reading process output");
  } else {
    // The end of the output says nothing of how the process ended: error lines of its run (a
    // failed ingestion, a refused restore) are in the log already, each as it came, and the
    // exit itself is judged by its status (a crash is logged by its supervisor, a stop by the
    // stop). So a clean stop after a day of refused uploads reads as clean.
    auto record = logger.Debug();
    record.Int("total_lines_read", totalLines);
    if (errorLines > 0) record.Int("error_lines", errorLines);
    record.Msg("Finished reading process output (EOF)");
  }
}

// Keeps the newest kLines lines, each cut to kLineBytes, so memory stays bounded however much the
// backend writes.
void OutputTail::Add(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line.substr(0, kLineBytes));
  if (lines_.size() > kLines) lines_.pop_front();
}

void OutputTail::End() {
  std::lock_guard lock(mu_);
  --open_;
  ended_.notify_all();
}

std::vector<std::string> OutputTail::Lines(std::chrono::nanoseconds wait) const {
  std::unique_lock lock(mu_);
  // A process that has just died may still have unread lines in its pipes, so this waits for the
  // readers to finish. When the time runs out first, the lines gathered so far are returned,
  // oldest first.
  ended_.wait_for(lock, wait, [&] { return open_ <= 0; });
  return {lines_.begin(), lines_.end()};
}

base::Result<std::unique_ptr<RpcSocketFolder>> RpcSocketFolder::Make() {
  // A socket's path holds at most 107 bytes.
  std::string parent = "/tmp";
  // Only an absolute TMPDIR under 64 bytes is used. At 63 bytes, the folder name adds 21 and
  // "/rpc.sock" 9, making 93, which is within the limit; a longer one falls back to /tmp.
  if (const char* tmp = std::getenv("TMPDIR");
      tmp != nullptr && tmp[0] == '/' && std::strlen(tmp) < 64) {
    parent = tmp;
  }
  // mkdtemp replaces the six X's in place, so pattern holds the real path afterwards; the folder
  // it makes is open to its owner alone.
  std::string pattern = parent + "/velmo-backend-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(fmt::format("make a private folder in {}: {}", parent, std::strerror(errno)));
  }
  return std::unique_ptr<RpcSocketFolder>(new RpcSocketFolder(pattern));
}

RpcSocketFolder::RpcSocketFolder(std::string folder)
    : folder_(std::move(folder)), socket_(folder_ + "/rpc.sock") {}

// rmdir takes only an empty folder, so the known files go first; one that is already missing does
// no harm, as the results are ignored.
RpcSocketFolder::~RpcSocketFolder() {
  // What a backend killed outright leaves there: its socket and its lock file.
  ::unlink(socket_.c_str());
  ::unlink((folder_ + "/alive.lock").c_str());
  ::rmdir(folder_.c_str());
}

base::Result<std::shared_ptr<PythonProcess>> SpawnPythonProcess(logging::Logger logger,
                                                                LineCallback onLine,
                                                                const PythonProcessOptions& opts) {
  std::string pythonExe = getPythonExecutable(opts.venvPath);
  std::error_code ec;
  fs::path absWorkDir = fs::absolute(opts.workDir, ec);
  logger.Info()
      .Str("python_exe", pythonExe)
      .Str("service_path", opts.servicePath)
      .Str("work_dir", ec ? opts.workDir : absWorkDir.string())
      .Msg("Spawning Python service");

  struct stat st {};
  if (::stat(pythonExe.c_str(), &st) != 0 && errno == ENOENT) {
    logger.Error().Str("python_exe", pythonExe).Msg("Python executable not found");
    return base::Fail(fmt::format(
        "Python executable not found: {} (ensure virtual environment is set up)", pythonExe));
  }
  logger.Info().Msg("Python executable found");

  std::string script = opts.servicePath;
  // The child starts in workDir, so a relative path has to be tested there, while script itself is
  // passed on still relative.
  auto underWorkDir = [&](const std::string& p) {
    fs::path path(p);
    return path.is_relative() && !opts.workDir.empty() ? (fs::path(opts.workDir) / path).string()
                                                       : p;
  };
  // Swaps "main.py" for "main.pyc" only if the first is missing and the second exists; otherwise
  // the name stays as given.
  if (script.ends_with(".py") && !fileExists(underWorkDir(script)) &&
      fileExists(underWorkDir(script + "c"))) {
    script += "c";
    logger.Info().Str("pyc_path", script).Msg("Using compiled .pyc service (source .py not found)");
  }

  // Made before the launch because the child learns the socket path from its environment. On the
  // error returns below, the folder is removed again when its owner goes out of scope.
  auto socket = RpcSocketFolder::Make();
  if (!socket) {
    logger.Error().Err(socket.error()).Msg("Failed to make the backend's private socket folder");
    return std::unexpected(socket.error());
  }
  platform::SpawnOptions spawn;
  spawn.program = pythonExe;
  spawn.args = {"-u", script};
  spawn.workDir = opts.workDir;
  spawn.env = buildEnv(opts.venvPath, opts.encryptionKey);
  const std::string named = std::string(RpcSocketFolder::kEnv) + "=";
  // An inherited entry of this name would leave the child with two values, so it is dropped before
  // ours is added.
  std::erase_if(spawn.env, [&](const std::string& entry) { return entry.starts_with(named); });
  spawn.env.push_back(named + (*socket)->SocketPath());
  spawn.hideWindow = true;
  // A backend we start must not outlive us, even when we are killed without a shutdown.
  spawn.endWithParent = true;

  logger.Info().Msg("Starting Python service process...");
  auto started = platform::Spawn(spawn);
  if (!started) {
    const std::string& text = started.error().message;
    if (text.starts_with("failed to create stdout pipe")) {
      logger.Error().Err(started.error()).Msg("Failed to create stdout pipe");
      return std::unexpected(started.error());
    }
    if (text.starts_with("failed to create stderr pipe")) {
      logger.Error().Err(started.error()).Msg("Failed to create stderr pipe");
      return std::unexpected(started.error());
    }
    logger.Error().Err(started.error()).Msg("Failed to start Python service process");
    return std::unexpected(started.error().Wrap("failed to start process"));
  }
  auto process = *started;
  logger.Info().Int("pid", process->Pid()).Msg("Python process started");

  // One callback serves both reader threads, so it must bear calls from two threads at once;
  // sharing it keeps it alive after this function returns.
  auto shared = std::make_shared<LineCallback>(std::move(onLine));
  int outFd = process->TakeStdout();
  int errFd = process->TakeStderr();
  auto backend = std::make_shared<PythonProcess>(std::move(process), std::move(*socket));
  auto tail = backend->errorTail();
  std::thread([outFd, shared, logger, tail] {
    readOutput(
        outFd, "INFO",
        [&](std::string_view level, std::string_view line) {
          // Stdout lines enter the tail only at ERROR level, while stderr lines all do, so an
          // untagged traceback is kept whole in order with its neighbours, up to the tail's
          // limits.
          if (level == "ERROR") tail->Add(line);
          (*shared)(level, line);
        },
        logger);
    tail->End();
  }).detach();
  std::thread([errFd, shared, logger, tail] {
    readOutput(
        errFd, "ERROR",
        [&](std::string_view level, std::string_view line) {
          tail->Add(line);
          (*shared)(level, line);
        },
        logger);
    tail->End();
  }).detach();
  return backend;
}

base::Status StopPythonProcess(const std::shared_ptr<PythonProcess>& process,
                               std::chrono::nanoseconds grace, logging::Logger logger) {
  using namespace std::chrono_literals;
  if (!process) return {};
  const int pid = process->Pid();
  logger.Info().Int("pid", pid).Msg("Stopping Python service");

  // The whole tree must go, not only the backend: a descendant that outlives it would keep
  // ports and files of the next start busy.
  // A backend already reaped leaves only its group to signal; its own id may be reused.
  const bool reaped = process->process()->Exited().has_value();
  // Taken before the first signal: once the parent is gone, its children get a new parent and
  // can't be found from pid any more.
  const std::vector<int> tree = reaped ? std::vector<int>{} : platform::ProcessTree(pid);
  auto terminate = [&](bool force) {
    return reaped ? platform::TerminateProcessGroup(pid, force)
                  : platform::TerminateProcessTree(pid, force);
  };
  auto treeAlive = [&] {
    if (reaped) return platform::IsProcessGroupAlive(pid);
    return std::any_of(tree.begin(), tree.end(), [](int p) { return platform::IsProcessAlive(p); });
  };
  if (auto st = terminate(false); !st) {
    logger.Warn().Err(st.error()).Msg("Failed to send termination signal, will force kill");
  }
  // Polls every 200 ms and returns as soon as nothing is alive; with a grace of zero the forced
  // kill follows at once.
  auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    if (!treeAlive()) {
      logger.Info().Msg("Python service stopped gracefully");
      return {};
    }
    std::this_thread::sleep_for(200ms);
  }

  logger.Warn().Msg("Graceful shutdown timeout, force killing process");
  if (auto st = terminate(true); !st) {
    return std::unexpected(st.error().Wrap("failed to kill process"));
  }
  // Gives the killed processes up to 25 × 200 ms = 5 s to vanish, since a kill takes effect only
  // after the call that sends it.
  for (int i = 0; i < 25 && treeAlive(); ++i) std::this_thread::sleep_for(200ms);
  return {};
}

}  // namespace velmo::services
