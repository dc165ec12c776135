#include "exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "console.h"
#include "launcher_log.h"

namespace velmo::launcher {

namespace {

std::mutex g_release_mu;  // guards g_release
std::function<void()> g_release;

// Locked for good by the task that ends the process.
std::mutex g_exiting;
std::atomic<std::thread::id> g_exit_owner{};

}  // namespace

void registerLockRelease(std::function<void()> release) {
  std::lock_guard lock(g_release_mu);
  g_release = std::move(release);
}

void claimExit() {
  if (g_exit_owner.load() == std::this_thread::get_id()) return;
  g_exiting.lock();
  g_exit_owner = std::this_thread::get_id();
}

void doExit(int code) {
  claimExit();
  closeLauncherLog();
  std::function<void()> release;
  {
    std::lock_guard lock(g_release_mu);
    release = g_release;
  }
  if (release) release();
  std::fflush(nullptr);
  // Other tasks (readers, the readiness wait, the page server) still run: end without running
  // static destructors under their feet.
  ::_exit(code);
}

void fatalMessage(const std::string& message) {
  printErr(fmt::format("\n  {}{}[!] {}{}\n\n", style::bold, style::red, message, style::reset));
  pauseBeforeExit();
  doExit(1);
}

}  // namespace velmo::launcher
