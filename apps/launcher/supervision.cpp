/*
 * Routes stop requests from the page and from signals to whoever can act on them. One mutex guards
 * the hand-over flag and the list of children: before the hand-over a stop starts a detached
 * thread that ends the children and the launcher, afterwards it goes into launchEvents().
 */
#include "supervision.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "console.h"
#include "exit.h"
#include "launcher_log.h"
#include "page_server.h"
#include "platform/stop_signals.h"
#include "tree_stop.h"

namespace velmo::launcher {

namespace {

using namespace std::chrono_literals;

std::mutex g_gate;  // guards g_handed_over and g_children; held while a stop acts itself
bool g_handed_over = false;
std::vector<std::shared_ptr<platform::Process>> g_children;

// The stop before the hand-over: ends the children's trees and the launcher, on its own task.
void stopOnOwnTask(std::string reason) {
  std::thread([reason = std::move(reason)] {
    // Callers hold g_gate while they start this thread, so it waits here until they have returned.
    // It then keeps the lock to the end, which blocks handOver and changes to the list during the
    // loop.
    std::lock_guard lock(g_gate);
    // From here on no other task may end the launcher with its own exit code.
    claimExit();
    logLine(reason);
    print(fmt::format("\n  {}Shutting down...{}\n", style::dim, style::reset));
    bool complete = true;
    for (const auto& child : g_children) {
      logf("Initiating shutdown for PID {}", child->Pid());
      // stopProcessTree asks the program to stop and then calls this to wait, looking every 20 ms
      // until the program has exited or the limit has passed.
      auto outcome = stopProcessTree(*child, [&](std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!child->Exited() && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(20ms);
        return child->Exited().has_value();
      });
      if (!outcome.stillRunning.empty()) {
        complete = false;
        logf("Shutdown incomplete: processes still running: {}", joinPids(outcome.stillRunning));
      }
    }
    if (!complete) {
      print(fmt::format("\n  {}{}[!] Some processes did not stop{}\n\n", style::bold, style::red,
                        style::reset));
      doExit(1);
    }
    print(fmt::format("\n  {}Velmo shut down{}\n\n", style::dim, style::reset));
    holdPageForStop();
    doExit(0);
  }).detach();
}

}  // namespace

LaunchEvents& launchEvents() {
  static LaunchEvents events;
  return events;
}

bool requestStopFromPage() {
  std::lock_guard lock(g_gate);
  if (g_handed_over) return launchEvents().RequestStop();
  stopOnOwnTask("Shutdown requested from UI");
  return true;
}

void catchStopSignals() {
  platform::notifyStopSignals([](int signo) {
    std::lock_guard lock(g_gate);
    if (g_handed_over) {
      launchEvents().Signal(signo);
    } else {
      stopOnOwnTask(fmt::format("Received signal: {}", platform::signalName(signo)));
    }
  });
}

void trackChild(const std::shared_ptr<platform::Process>& child) {
  std::lock_guard lock(g_gate);
  g_children.push_back(child);
}

void untrackChild(const std::shared_ptr<platform::Process>& child) {
  std::lock_guard lock(g_gate);
  std::erase(g_children, child);
}

void handOver(const std::function<void()>& start) {
  // A stop that arrives while `start` runs waits for the lock and then finds the flag set, so it
  // is queued. `start` must not call trackChild or untrackChild: they take the same non-recursive
  // mutex.
  std::lock_guard lock(g_gate);
  start();
  g_handed_over = true;
}

}  // namespace velmo::launcher
