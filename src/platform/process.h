// Child processes and process probes: spawn with piped output, own process group, the null
// device as input and no descriptor of ours beyond the three standard ones; end a whole process
// tree; liveness that does not count an exited, unreaped child; a TCP connect probe. The Windows
// meanings (taskkill /T, tasklist filters) are kept: a tree stop reaches every descendant,
// gently or by force as the caller asks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::platform {

struct SpawnOptions {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // arguments after the program name
  std::string workDir;            // empty: the caller's
  std::vector<std::string> env;   // "NAME=value" entries; the whole environment of the child
  bool hideWindow = true;         // Windows only
  bool pipeStdout = true;
  bool pipeStderr = true;
  // Where an output that is not piped goes: this descriptor (e.g. the null device or a log
  // file), or the caller's own stream when -1.
  int outputFd = -1;
  // The child is asked to stop (SIGTERM) when this process ends, however it ends: a backend
  // must not outlive the server that supervises it. Linux only; elsewhere ignored.
  bool endWithParent = false;
};

struct ExitStatus {
  bool success = false;
  int code = -1;   // exit code, or -1 when ended by a signal
  int signal = 0;  // the ending signal, or 0
  // "exit status 1", "signal: killed"; empty on success.
  [[nodiscard]] std::string Text() const;
};

// A started child. Wait may be called from several tasks; one of them reaps, the others wait
// for it. The pipe ends belong to whoever takes them.
class Process {
 public:
  Process(int pid, int stdoutFd, int stderrFd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] int Pid() const { return pid_; }
  // The read ends of the pipes (-1 when not piped); the caller owns and closes them.
  int TakeStdout();
  int TakeStderr();
  ExitStatus Wait();
  // The exit status once reaped, else nothing.
  std::optional<ExitStatus> Exited() const;

 private:
  const int pid_;
  int stdoutFd_;
  int stderrFd_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool waiting_ = false;
  std::optional<ExitStatus> exit_;
};

base::Result<std::shared_ptr<Process>> Spawn(const SpawnOptions& options);

// Ends the process and every descendant (taskkill /T). force false: SIGTERM (a request the
// process may honour); true: SIGKILL. Fails when the process does not exist.
base::Status TerminateProcessTree(int pid, bool force);
// Signals the process group a spawned child led: what is left of its tree once the child itself
// has exited and been reaped (its id may then name another process; the group id stays
// reserved while any member lives).
base::Status TerminateProcessGroup(int pgid, bool force);
bool IsProcessGroupAlive(int pgid);
// The running members of a process group; exited members not yet reaped (which keep the group
// alive for IsProcessGroupAlive) do not count.
std::vector<int> LiveProcessGroupMembers(int pgid);
// The process and every descendant it has now, the process first.
std::vector<int> ProcessTree(int pid);
// Ends one process by force, without its descendants (taskkill /F /PID).
base::Status KillProcess(int pid);
// Asks one process to stop (SIGTERM), without its descendants: it may end them itself.
base::Status RequestProcessStop(int pid);
// Whether a process with this id exists and may be signalled (opening it, on Windows).
base::Status OpenProcess(int pid);
// Whether pid names a running process; an exited child not yet reaped does not count.
bool IsProcessAlive(int pid);
// Whether pid names a process whose name or command line mentions "qdrant". A process that
// cannot be inspected counts as one; a process that does not exist does not.
bool IsProbablyQdrant(int pid);
// Opens a TCP connection to "host:port" within the time-out and closes it at once.
bool IsPortListening(const std::string& address, std::chrono::milliseconds timeout);

// The conventions of the host that the backend's environment and interpreter choice follow.
struct HostConventions {
  std::string pathVariable;                    // "PATH"
  char pathListSeparator;                      // ':' or ';'
  bool envNamesIgnoreCase;                     // Windows compares variable names without case
  std::string venvInterpreter;                 // relative to the virtual environment
  std::string venvScriptsDir;                  // relative to the virtual environment
  std::string bundledInterpreter;              // relative to the installation root
  std::string bundledMarker;                   // substring that identifies the private interpreter
  std::vector<std::string> bundledSearchDirs;  // relative to the interpreter's folder
};
const HostConventions& HostConventionsOfThisSystem();
const HostConventions& WindowsConventions();
const HostConventions& PosixConventions();

// The environment of this process as "NAME=value" entries, in order.
std::vector<std::string> CurrentEnvironment();

}  // namespace velmo::platform
