// Child processes of the load generator (servers under test) and their memory as the kernel
// reports it. A Child owns its pipe ends; Stop reaps the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace bench {

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end, only with piped standard input/output
  int stdout_fd = -1;  // read end, likewise
};

// Starts argv[0] (searched on PATH) with the inherited environment. With piped_stdio the
// child's standard input and output are pipes to us; otherwise standard input is /dev/null
// and standard output goes where standard error goes. Standard error goes to stderr_path
// (appended), or is inherited when that is empty.
std::expected<Child, std::string> Spawn(const std::vector<std::string>& argv, bool piped_stdio,
                                        const std::string& stderr_path);

// Closes standard input (a stdio server ends its session there), waits up to `grace`, then
// sends SIGTERM, waits up to 5 s more and finally SIGKILL. Returns the wait status.
int Stop(Child& child, std::chrono::milliseconds grace);

struct Memory {
  long rss_kb = -1;  // VmRSS: resident now
  long hwm_kb = -1;  // VmHWM: peak resident since the process started
};

Memory ReadMemory(pid_t pid);

}  // namespace bench
