/*
 * Starts child processes with posix_spawn, ends them in growing steps of force, and reads their
 * memory use from /proc. Spawn hands the caller a Child holding the pid and, if piped, the
 * parent's two pipe ends; Stop takes the same Child, closes what is still open and sets its fields
 * back to -1, so a second Stop does nothing and returns 0.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace bench {

namespace {

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Polls every 5 ms, and at least once even with a zero limit. ECHILD means there is no such child
// left to wait for; it counts as exited and leaves *status as the caller set it.
bool WaitExited(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::expected<Child, std::string> Spawn(const std::vector<std::string>& argv, bool piped_stdio,
                                        const std::string& stderr_path) {
  if (argv.empty()) return std::unexpected("no command given");
  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other children, where a stray copy of a write end
  // would hold back end-of-file. The dup2 copies made below do not inherit the flag.
  if (piped_stdio && (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)) {
    return std::unexpected(Errno("pipe"));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped_stdio) {
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  // Must follow the stderr open: actions run in order, and standard output has to copy the
  // redirected descriptor.
  if (!piped_stdio) posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  Child child;
  int rc = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends whether or not the spawn worked. If it kept from_child[1],
  // reading the child's output would never reach end-of-file.
  if (piped_stdio) {
    close(to_child[0]);
    close(from_child[1]);
  }
  if (rc != 0) {
    if (piped_stdio) {
      close(to_child[1]);
      close(from_child[0]);
    }
    return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  if (piped_stdio) {
    child.stdin_fd = to_child[1];
    child.stdout_fd = from_child[0];
  }
  return child;
}

int Stop(Child& child, std::chrono::milliseconds grace) {
  int status = 0;
  if (child.stdin_fd >= 0) {
    close(child.stdin_fd);
    child.stdin_fd = -1;
  }
  // The guard also matters for kill, where pid -1 would address every process we may signal.
  if (child.pid > 0) {
    if (!WaitExited(child.pid, grace, &status)) {
      kill(child.pid, SIGTERM);
      if (!WaitExited(child.pid, std::chrono::seconds(5), &status)) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
      }
    }
    child.pid = -1;
  }
  if (child.stdout_fd >= 0) {
    close(child.stdout_fd);
    child.stdout_fd = -1;
  }
  return status;
}

// Both fields stay -1 if the status file cannot be read. stol skips the blanks and stops at the
// unit, so "VmRSS:   1234 kB" gives 1234.
Memory ReadMemory(pid_t pid) {
  Memory memory;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) memory.rss_kb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) memory.hwm_kb = std::stol(line.substr(6));
  }
  return memory;
}

}  // namespace bench
