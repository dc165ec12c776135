// POSIX process layer: posix_spawn (safe in a threaded server), /proc for the process tree and
// liveness; the port probe connects through tcp_connection.h.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/tcp_connection.h"

extern char** environ;

namespace velmo::platform {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Fields of /proc/<pid>/stat after the command name, which may itself hold blanks and ")".
struct ProcStat {
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
};

// Plain reads (ReadWholeFile), not file streams: a stream throws when the read fails, which it
// does (ESRCH) for a process that ends between the open and the read.
std::optional<ProcStat> readStat(int pid) {
  auto text = ReadWholeFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  ProcStat st;
  rest >> st.state >> st.ppid >> st.pgrp;
  if (!rest) return std::nullopt;
  return st;
}

// Every descendant of root, found through the parent links in /proc.
std::vector<int> descendants(int root) {
  std::map<int, std::vector<int>> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0) continue;
      if (auto st = readStat(static_cast<int>(pid)))
        children[st->ppid].push_back(static_cast<int>(pid));
    }
    ::closedir(dir);
  }
  std::vector<int> out;
  std::vector<int> todo{root};
  std::set<int> seen{root};
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    for (int child : children[pid]) {
      if (seen.insert(child).second) {
        out.push_back(child);
        todo.push_back(child);
      }
    }
  }
  return out;
}

// The parent-death signal goes out when the *thread* that forked the child ends, not the
// process. Children that must end with this process are therefore forked by one thread that
// lives as long as the process does.
class ForkThread {
 public:
  static ForkThread& Instance() {
    static ForkThread* instance = new ForkThread;  // never destroyed: its thread runs to the end
    return *instance;
  }
  template <class F>
  auto Run(F work) -> decltype(work()) {
    auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
    auto result = task->get_future();
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  ForkThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> next;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !queue_.empty(); });
          next = std::move(queue_.front());
          queue_.pop_front();
        }
        next();
      }
    }).detach();
  }
  std::mutex mu_;  // guards queue_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// fork and exec for a child that ends with us: the parent-death signal can only be set inside
// the child. Everything the child needs is prepared before the fork; between fork and exec it
// makes only async-signal-safe calls.
base::Result<pid_t> forkEndingWithParent(const SpawnOptions& options, char* const argv[],
                                         char* const envp[], int out, int err) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return base::Fail(fmt::format("{}: {}", options.program, errnoText(errno)));
  }
  const pid_t parent = ::getpid();
  const char* workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
  const int stdoutFd = out >= 0 ? out : options.outputFd;
  const int stderrFd = err >= 0 ? err : options.outputFd;
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Fail(fmt::format("{}: {}", options.program, errnoText(e)));
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    // A parent that ended before the signal was set would never send it.
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0) fail(errno);
    if (stdoutFd >= 0 && ::dup2(stdoutFd, 1) < 0) fail(errno);
    if (stderrFd >= 0 && ::dup2(stderrFd, 2) < 0) fail(errno);
    if (workDir && ::chdir(workDir) != 0) fail(errno);
    // As the spawn path does: nothing of ours beyond the three standard streams; the report
    // pipe closes with the exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
    ::execve(options.program.c_str(), argv, envp);
    fail(errno);
  }
  ::close(report[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return base::Fail(fmt::format("{}: {}", options.program, errnoText(childErr)));
  }
  return pid;
}

}  // namespace

std::string ExitStatus::Text() const {
  if (success) return "";
  if (signal != 0) {
    const char* name = ::sigdescr_np(signal);
    std::string text = name ? name : fmt::format("signal {}", signal);
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + text;
  }
  return fmt::format("exit status {}", code);
}

Process::Process(int pid, int stdoutFd, int stderrFd)
    : pid_(pid), stdoutFd_(stdoutFd), stderrFd_(stderrFd) {}

Process::~Process() {
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

int Process::TakeStdout() { return std::exchange(stdoutFd_, -1); }
int Process::TakeStderr() { return std::exchange(stderrFd_, -1); }

ExitStatus Process::Wait() {
  std::unique_lock lock(mu_);
  if (waiting_) {
    cv_.wait(lock, [this] { return exit_.has_value(); });
    return *exit_;
  }
  if (exit_) return *exit_;
  waiting_ = true;
  lock.unlock();

  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus result;
  if (r < 0) {
    result.code = -1;
  } else if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
    result.success = result.code == 0;
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }

  lock.lock();
  exit_ = result;
  cv_.notify_all();
  return result;
}

std::optional<ExitStatus> Process::Exited() const {
  std::lock_guard lock(mu_);
  return exit_;
}

base::Result<std::shared_ptr<Process>> Spawn(const SpawnOptions& options) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (options.pipeStdout && ::pipe2(out, O_CLOEXEC) != 0) {
    return base::Fail("failed to create stdout pipe: " + errnoText(errno));
  }
  if (options.pipeStderr && ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    closeFd(out[0]);
    closeFd(out[1]);
    return base::Fail("failed to create stderr pipe: " + errnoText(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out[1] >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else if (options.outputFd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, options.outputFd, 1);
  }
  if (err[1] >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else if (options.outputFd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, options.outputFd, 2);
  }
  // Listening sockets, log files and pipes of ours that lack close-on-exec (libraries open
  // some that way) stay with us: a child holding them would keep a port or a file busy after
  // we are gone.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.workDir.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  }
  // Own process group: a tree stop reaches descendants even after their parent has gone.
  ::posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argStore;
  argStore.push_back(options.program);
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = options.env;
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = 0;
  if (options.endWithParent) {
    auto forked = ForkThread::Instance().Run(
        [&] { return forkEndingWithParent(options, argv.data(), envp.data(), out[1], err[1]); });
    if (forked) {
      pid = *forked;
    } else {
      ::posix_spawn_file_actions_destroy(&actions);
      ::posix_spawnattr_destroy(&attr);
      closeFd(out[0]);
      closeFd(out[1]);
      closeFd(err[0]);
      closeFd(err[1]);
      return std::unexpected(forked.error());
    }
  } else {
    rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    closeFd(out[0]);
    closeFd(err[0]);
    return base::Fail(fmt::format("{}: {}", options.program, errnoText(rc)));
  }
  return std::make_shared<Process>(pid, out[0], err[0]);
}

base::Status TerminateProcessTree(int pid, bool force) {
  if (pid <= 0) return base::Fail(fmt::format("invalid process id {}", pid));
  int sig = force ? SIGKILL : SIGTERM;
  // Collect the whole tree before signalling: once a parent ends, its children move to another
  // parent and can no longer be found from it.
  std::vector<int> tree = descendants(pid);
  bool signalled = false;
  int rootErr = 0;
  if (::kill(pid, sig) == 0) {
    signalled = true;
  } else {
    rootErr = errno;
  }
  for (int child : tree) {
    if (::kill(child, sig) == 0) signalled = true;
  }
  // The group of a spawned child also holds descendants that were re-parented away. Only a
  // group this process leads (or led: the id stays reserved while the group lives) is touched.
  pid_t group = ::getpgid(pid);
  if (group == pid || (group < 0 && errno == ESRCH)) {
    if (::kill(-pid, sig) == 0) signalled = true;
  }
  if (!signalled) {
    return base::Fail(fmt::format("process {} not found: {}", pid, errnoText(rootErr)));
  }
  return {};
}

base::Status TerminateProcessGroup(int pgid, bool force) {
  if (pgid <= 0) return base::Fail(fmt::format("invalid process group {}", pgid));
  if (::kill(-pgid, force ? SIGKILL : SIGTERM) != 0) {
    return base::Fail(fmt::format("process group {}: {}", pgid, errnoText(errno)));
  }
  return {};
}

bool IsProcessGroupAlive(int pgid) { return pgid > 0 && ::kill(-pgid, 0) == 0; }

std::vector<int> LiveProcessGroupMembers(int pgid) {
  std::vector<int> members;
  if (pgid <= 0) return members;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0) continue;
      auto st = readStat(static_cast<int>(pid));
      if (st && st->pgrp == pgid && st->state != 'Z' && st->state != 'X')
        members.push_back(static_cast<int>(pid));
    }
    ::closedir(dir);
  }
  return members;
}

std::vector<int> ProcessTree(int pid) {
  std::vector<int> tree{pid};
  auto rest = descendants(pid);
  tree.insert(tree.end(), rest.begin(), rest.end());
  return tree;
}

base::Status KillProcess(int pid) {
  if (pid <= 0) return base::Fail(fmt::format("invalid process id {}", pid));
  if (::kill(pid, SIGKILL) != 0) {
    return base::Fail(fmt::format("kill process {}: {}", pid, errnoText(errno)));
  }
  return {};
}

base::Status RequestProcessStop(int pid) {
  if (pid <= 0) return base::Fail(fmt::format("invalid process id {}", pid));
  if (::kill(pid, SIGTERM) != 0) {
    return base::Fail(fmt::format("stop process {}: {}", pid, errnoText(errno)));
  }
  return {};
}

base::Status OpenProcess(int pid) {
  if (pid <= 0) return base::Fail(fmt::format("invalid process id {}", pid));
  if (::kill(pid, 0) != 0) {
    return base::Fail(fmt::format("open process {}: {}", pid, errnoText(errno)));
  }
  return {};
}

bool IsProcessAlive(int pid) {
  if (pid <= 0) return false;
  auto st = readStat(pid);
  // Z: exited and not yet reaped; X: being removed.
  return st && st->state != 'Z' && st->state != 'X';
}

bool IsProbablyQdrant(int pid) {
  if (pid <= 0) return false;
  // No such process: not it. A read that fails otherwise cannot tell: as a failed probe does.
  auto gone = [](int err) { return err == ENOENT || err == ESRCH; };
  auto comm = ReadWholeFile(fmt::format("/proc/{}/comm", pid));
  if (!comm) return !gone(comm.error());
  auto cmdline = ReadWholeFile(fmt::format("/proc/{}/cmdline", pid));
  if (!cmdline) return !gone(cmdline.error());
  std::string text = *comm + " " + *cmdline;
  std::replace(text.begin(), text.end(), '\0', ' ');
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("qdrant") != std::string::npos;
}

bool IsPortListening(const std::string& address, std::chrono::milliseconds timeout) {
  auto fd = ConnectTcp(address, timeout);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace velmo::platform
