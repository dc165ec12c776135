#include "tree_stop.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include "console.h"
#include "launcher_log.h"

namespace velmo::launcher {

namespace {

using namespace std::chrono_literals;

// Members of the tree still running: the ones seen, and whatever is left in the program's
// process group (descendants that were re-parented away).
std::vector<int> survivors(const std::vector<int>& before, int group) {
  std::set<int> alive;
  for (int pid : before) {
    if (platform::IsProcessAlive(pid)) alive.insert(pid);
  }
  for (int pid : platform::LiveProcessGroupMembers(group)) alive.insert(pid);
  return {alive.begin(), alive.end()};
}

}  // namespace

std::string joinPids(const std::vector<int>& pids) {
  std::string out;
  for (int pid : pids) out += (out.empty() ? "" : ", ") + std::to_string(pid);
  return out;
}

TreeStopOutcome stopProcessTree(platform::Process& process,
                                const std::function<bool(std::chrono::milliseconds)>& awaitExit,
                                std::chrono::milliseconds exitWait) {
  const int pid = process.Pid();
  auto ended = [&](int p) { return p == pid && process.Exited().has_value(); };
  // Collected first: once the program ends, its children move to another parent.
  std::vector<int> tree = platform::ProcessTree(pid);
  if (auto asked = platform::RequestProcessStop(pid); !asked) {
    logf("Stop request failed ({}), forcing the process tree", asked.error().what());
  }
  TreeStopOutcome outcome;
  outcome.exitedInTime = awaitExit(exitWait);
  if (outcome.exitedInTime) {
    print(fmt::format("\n  {}{}All services stopped{}\n", style::bold, style::green, style::reset));
  } else {
    print(fmt::format("\n  {}Timeout — forcing termination{}\n", style::yellow, style::reset));
  }
  // Whatever of the tree still runs now did not stop when asked: the program itself after the
  // wait, or something it started and did not end.
  if (!process.Exited()) {
    for (int p : platform::ProcessTree(pid)) tree.push_back(p);
  }
  outcome.forced = survivors(tree, pid);
  std::erase_if(outcome.forced, ended);
  if (!outcome.forced.empty()) {
    logf("Forcing processes that did not stop: PID {}", joinPids(outcome.forced));
    for (int p : outcome.forced) (void)platform::KillProcess(p);
  }
  // A killed process takes a moment to be gone; a survivor after that did escape the stop.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    outcome.stillRunning = survivors(tree, pid);
    // Our own program counts only while it runs (it is reaped by its waiter).
    std::erase_if(outcome.stillRunning, ended);
    if (outcome.stillRunning.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  return outcome;
}

}  // namespace velmo::launcher
