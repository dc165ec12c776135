/*
 * Starts one child process, directs its output by the chosen mode, and watches it from a polling
 * loop until it ends or its time runs out. A separate thread waits on the process, while the loop
 * reads the pipe, if there is one, and compares the clock with the deadline. Failures to start,
 * time-outs and bad exit statuses all come back as text in the result. The pip helpers only
 * prepare a command and go through the same path.
 */
#include "child_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "base/duration.h"
#include "console.h"
#include "launcher_log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/search_path.h"
#include "server_config.h"
#include "supervision.h"

namespace velmo::launcher {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kCollectCap = 1024 * 1024;
// A child that has ended but left a descendant holding its output open is not waited for longer.
constexpr auto kDrainGrace = 2s;
// A tree stopped by force that still has not ended is given up on after this long.
constexpr auto kKillGrace = 10s;

// A name with a slash is taken as a path and not checked here. For a bare name an empty result
// means nothing was found, which runChild reports before it opens any descriptor.
std::string resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::lock_guard lock(environmentLock());
  return platform::LookPath(program);
}

}  // namespace

SetupLimits setupLimits() {
  SetupLimits limits;
  limits.probe = launcherDuration("LAUNCHER_PROBE_TIMEOUT", limits.probe);
  limits.step = launcherDuration("LAUNCHER_STEP_TIMEOUT", limits.step);
  limits.install = launcherDuration("LAUNCHER_INSTALL_TIMEOUT", limits.install);
  return limits;
}

std::vector<std::string> pipEnvironment() {
  std::vector<std::string> env;
  {
    std::lock_guard lock(environmentLock());
    env = platform::CurrentEnvironment();
  }
  // Ours win over the same names set by the user.
  for (const std::string entry :
       {"PIP_PROGRESS_BAR=off", "PIP_DISABLE_PIP_VERSION_CHECK=1", "PYTHONUNBUFFERED=1"}) {
    // The name keeps its "=", so "PIP_PROGRESS_BAR=" removes that variable but not a longer one
    // that merely begins with the same letters.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

ChildResult runPip(const std::string& interpreter, const std::vector<std::string>& args) {
  ChildCommand command;
  command.program = interpreter;
  command.args = args;
  command.env = pipEnvironment();
  command.output = ChildOutput::Log;
  command.limit = setupLimits().install;
  return runChild(command);
}

ChildResult runChild(const ChildCommand& command) {
  ChildResult result;
  const std::string path = resolveProgram(command.program);
  if (path.empty()) {
    result.error = fmt::format("exec: {}: executable file not found in $PATH", command.program);
    return result;
  }

  platform::SpawnOptions options;
  options.program = path;
  options.args = command.args;
  if (command.env.empty()) {
    std::lock_guard lock(environmentLock());
    options.env = platform::CurrentEnvironment();
  } else {
    options.env = command.env;
  }
  options.pipeStdout = false;
  options.pipeStderr = false;

  // Where the output goes, and whether we read it: collected, or copied to the log and the
  // console of an interactive launcher.
  const bool toLog = command.output == ChildOutput::Log && launcherLogOpen();
  const bool copyToConsole = toLog && interactiveConsole;
  const bool collect =
      command.output == ChildOutput::Collect || command.output == ChildOutput::CollectStdout;
  int readFd = -1;
  int writeFd = -1;
  int nullFd = -1;
  if (collect || copyToConsole) {
    int fds[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of the
    // write end would hold back end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.error = fmt::format("failed to create output pipe: {}", std::strerror(errno));
      return result;
    }
    readFd = fds[0];
    writeFd = fds[1];
  }
  if (command.output == ChildOutput::CollectStdout) {
    // Standard output alone through our pipe, standard error to the null device.
    options.pipeStdout = true;
    ::close(readFd);
    ::close(writeFd);
    // Both ends are closed already; -1 keeps the clean-up after the spawn from closing them a
    // second time.
    readFd = writeFd = -1;
    nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.outputFd = nullFd;
  } else if (writeFd >= 0) {
    options.outputFd = writeFd;
  } else if (toLog) {
    options.outputFd = launcherLogFd();
  }

  auto spawned = platform::Spawn(options);
  // Our copy of the write end must go once the child has its own, or the read below would not
  // reach end of file when the child ends.
  if (writeFd >= 0) ::close(writeFd);
  if (nullFd >= 0) ::close(nullFd);
  if (!spawned) {
    if (readFd >= 0) ::close(readFd);
    result.error = spawned.error().what();
    return result;
  }
  std::shared_ptr<platform::Process> process = *spawned;
  if (command.output == ChildOutput::CollectStdout) readFd = process->TakeStdout();
  trackChild(process);
  // The thread holds its own reference to the process, so it may outlive this call when it is
  // detached below.
  std::thread waiter([process] { process->Wait(); });

  const int logFd = copyToConsole ? launcherLogFd() : -1;
  auto consume = [&](const char* data, size_t size) {
    if (collect) {
      // Past the cap the data is still read but dropped, so the child does not block on a full
      // pipe. With 1,048,000 bytes held and 8,192 read, 576 are kept; once full, zero are
      // appended.
      result.output.append(
          data, std::min(size, kCollectCap - std::min(kCollectCap, result.output.size())));
    } else {
      platform::WriteAll(logFd, {data, size});
      platform::WriteAll(STDOUT_FILENO, {data, size});
    }
  };

  const auto deadline = Clock::now() + command.limit;
  bool timedOut = false;
  std::optional<Clock::time_point> endedAt;
  std::optional<Clock::time_point> killedAt;
  for (;;) {
    if (readFd >= 0) {
      pollfd p{readFd, POLLIN, 0};
      // The short wait lets the deadline and exit checks below run about every 50 ms even when the
      // child is silent.
      if (::poll(&p, 1, 50) > 0) {
        char buf[8192];
        auto n = ::read(readFd, buf, sizeof buf);
        if (n > 0) {
          consume(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(readFd);
          // End of file or a real read error ends the reading, but not the wait: a child may close
          // its output and go on running.
          readFd = -1;
        }
      }
    } else {
      std::this_thread::sleep_for(20ms);
    }
    const auto now = Clock::now();
    if (process->Exited()) {
      // An exit alone is not enough to stop, since the pipe may still hold unread output. The loop
      // reads on until end of file, or until the drain grace has passed since the exit was first
      // seen.
      if (readFd < 0) break;
      if (!endedAt) endedAt = now;
      if (now - *endedAt > kDrainGrace) break;
    } else if (!timedOut && now >= deadline) {
      // Set once, so the tree is stopped a single time and later passes only measure the kill
      // grace.
      timedOut = true;
      killedAt = now;
      logf("Stopping {} (PID {}): it ran past its time limit of {}", command.program,
           process->Pid(), base::FormatDuration(command.limit));
      (void)platform::TerminateProcessTree(process->Pid(), true);
    } else if (killedAt && now - *killedAt > kKillGrace) {
      break;
    }
  }
  // Still open only when the drain grace or the kill grace ran out before end of file.
  if (readFd >= 0) {
    // Something it started still holds the output open: that goes too.
    (void)platform::TerminateProcessGroup(process->Pid(), true);
    ::close(readFd);
  }
  if (process->Exited()) {
    waiter.join();
  } else {
    // Joining a thread whose process has not ended could block the launcher without limit.
    waiter.detach();
  }
  untrackChild(process);

  // Checked before the exit status, because a child we stopped would otherwise be reported by the
  // signal that ended it.
  if (timedOut) {
    result.error = fmt::format("timed out after {}", base::FormatDuration(command.limit));
  } else if (auto status = process->Exited(); !status) {
    result.error = "did not end";
  } else if (!status->success) {
    result.error = status->Text();
  }
  return result;
}

}  // namespace velmo::launcher
