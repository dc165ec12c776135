#include "exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "console.h"
#include "launcher_log.h"
#include "page_server.h"
#include "progress.h"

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
  // The page must not go on showing "starting" for a launcher that gave up.
  if (code != 0) holdPageForFinalState();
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
  setPhase(message.substr(0, message.find('\n')), "error");
  printErr(fmt::format("\n  {}{}[!] {}{}\n\n", style::bold, style::red, message, style::reset));
  pauseBeforeExit();
  doExit(1);
}

}  // namespace velmo::launcher
