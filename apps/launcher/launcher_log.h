// The launcher log `logs/velmo-launcher.log` under the working folder: one logger for the whole
// process, appending whole lines "[LAUNCHER] YYYY/MM/DD hh:mm:ss.uuuuuu message" under its own
// mutex; a session header when opened, a footer when the launcher ends. While no log is open
// every log call does nothing. The file is the owner's alone (0600, in a 0700 folder) and is
// never inherited by the programs the launcher starts.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::launcher {

inline constexpr const char* kLauncherLogFile = "logs/velmo-launcher.log";

// Makes `logs` (mode 0700, tightened when it exists) for the logs of every program.
base::Status makePrivateLogFolder();

// Creates `logs` and opens the log for appending, then writes the session header. Errors:
// "failed to create logs directory: ...", "failed to open launcher log file: ...".
base::Status initLauncherLog();
bool launcherLogOpen();
// Where this session's lines begin in the log file (its header); 0 while no log is open.
int64_t launcherLogSessionStart();
// The open log's descriptor (for redirecting output into it), else -1.
int launcherLogFd();

// One log line; a line break is added unless the message ends with one.
void logLine(std::string_view message);
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  if (launcherLogOpen()) logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the session footer and closes the log; later log calls do nothing.
void closeLauncherLog();

// The line as written, for the given local time: prefix, date, time with microseconds, message.
std::string formatLogLine(std::string_view message, const struct timespec& when);
// "OS: linux, Arch: amd64" of the platform the program is built for.
std::string platformLine();

}  // namespace velmo::launcher
