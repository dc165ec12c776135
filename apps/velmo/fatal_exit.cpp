/*
 * Ends the process after a failure, using a handler and a lock release that are kept as
 * process-wide state and have to be set beforehand. fatalExit works in a fixed order: log, failure
 * page, backend stop, lock release, exit. The exit runs no static destructors, so whatever must
 * happen before the end has to be called explicitly.
 */
#include "fatal_exit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "startup_pages.h"

namespace velmo::app {

namespace {

http::swappableHandler* g_handler = nullptr;  // written once during start-up
ReleaseFunc g_release;                        // written once during start-up
std::once_flag g_released;

}  // namespace

void setProcessSwappableHandler(http::swappableHandler* handler) { g_handler = handler; }

void setProcessLockRelease(ReleaseFunc release) { g_release = std::move(release); }

void releaseProcessLock() {
  // The first call uses up the flag even when no release function is set yet, and a function set
  // after that would not run.
  std::call_once(g_released, [] {
    if (g_release) g_release();
  });
}

std::vector<std::string> recentPythonLines(const services::ServiceManager& manager, int count) {
  // With 100 lines counted and 30 wanted, reading starts at 70; with only 12 it would be -18, so
  // it starts at 0.
  int64_t since = manager.GetLogCount("python") - count;
  if (since < 0) since = 0;
  std::vector<std::string> lines;
  for (auto& line : manager.GetLogs("python", since, count)) lines.push_back(line.Message);
  return lines;
}

void exitProcess(int code) {
  // _Exit need not flush buffered output, so each stream is flushed here first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

void fatalExit(const logging::Logger* logger, services::ServiceManager* manager,
               const config::Config* cfg, std::string_view reason, const base::Error* error) {
  if (logger != nullptr) {
    auto event = logger->Error();
    if (error != nullptr) event.Err(*error);
    event.Msg(reason);
  } else if (error != nullptr) {
    std::cerr << reason << ": " << error->message << "\n";
  } else {
    std::cerr << reason << "\n";
  }

  if (g_handler != nullptr && manager != nullptr) {
    std::string failure(reason);
    if (error != nullptr) failure += ": " + error->message;
    // The backend's last 30 lines are collected before the stop below.
    g_handler->Set(startupErrorHandler(std::move(failure), recentPythonLines(*manager, 30)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  if (cfg != nullptr && cfg->PythonAutoStart && manager != nullptr) {
    if (auto stopped = manager->StopPythonService(); !stopped && logger != nullptr) {
      logger->Warn().Err(stopped.error()).Msg("Error stopping Python service after fatal error");
    }
  }
  releaseProcessLock();
  exitProcess(1);
}

}  // namespace velmo::app
