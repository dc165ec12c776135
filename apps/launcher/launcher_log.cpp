/*
 * Appends timestamped lines to one log file through a descriptor shared by the whole process. The
 * functions that use the descriptor take `g_mu` first and write through lineLocked, so log lines
 * from different threads do not mix. initLauncherLog must succeed before anything is recorded, and
 * closeLauncherLog ends the recording; makePrivateLogFolder touches none of this state and does
 * not need an open log.
 */
#include "launcher_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "console.h"
#include "output_reader.h"
#include "platform/files.h"

namespace velmo::launcher {

namespace {

std::mutex g_mu;  // guards g_fd and serialises the lines
int g_fd = -1;
int64_t g_session_start = 0;

const std::string kRule(70, '=');

// The caller holds `g_mu` and has made sure that a log is open.
void lineLocked(std::string_view message) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Lines of the server and of its standard error come with colour codes; the file takes none.
  std::string line = formatLogLine(stripAnsi(message), now);
  platform::WriteAll(g_fd, line);
  // Without an interactive console, standard output may itself be the log file, and printing would
  // write the line twice.
  if (interactiveConsole) print(line);
}

std::string workingFolder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? "unknown" : cwd.string();
}

}  // namespace

std::string formatLogLine(std::string_view message, const struct timespec& when) {
  struct tm local {};
  ::localtime_r(&when.tv_sec, &local);
  // tm_mon counts from 0, so January prints as 01, and nanoseconds are cut to microseconds:
  // 123456789 prints as 123456.
  std::string line = fmt::format("[LAUNCHER] {:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ",
                                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                 local.tm_hour, local.tm_min, local.tm_sec, when.tv_nsec / 1000);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

std::string platformLine() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#else
  const char* arch = "unknown";
#endif
  return fmt::format("OS: linux, Arch: {}", arch);
}

base::Status makePrivateLogFolder() {
  struct stat st {};
  if (::mkdir("logs", 0700) != 0) {
    const int err = errno;
    if (err != EEXIST) return base::Fail(fmt::format("mkdir logs: {}", std::strerror(err)));
    // mkdir gives EEXIST for a plain file of that name too, so only a folder, or a link to one,
    // gets past this test.
    if (::stat("logs", &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail(fmt::format("mkdir logs: {}", std::strerror(EEXIST)));
    }
  }
  // Tightened when an older version made it open; another user's folder is theirs to keep.
  if (::stat("logs", &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid() &&
      ::chmod("logs", 0700) != 0) {
    return base::Fail(fmt::format("chmod logs: {}", std::strerror(errno)));
  }
  return {};
}

base::Status initLauncherLog() {
  // The log copies every server line, so it is as private as the server's own.
  if (auto made = makePrivateLogFolder(); !made) {
    return base::Fail("failed to create logs directory: " + made.error().message);
  }
  int fd = ::open(kLauncherLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // The mode given to open counts only when the file is created; fchmod narrows a file that
  // already exists.
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return base::Fail(fmt::format("failed to open launcher log file: open {}: {}", kLauncherLogFile,
                                  std::strerror(err)));
  }
  std::lock_guard lock(g_mu);
  g_fd = fd;
  struct stat info {};
  // The size before the header is written is where this session begins: a log of 5000 bytes gives
  // 5000.
  g_session_start = ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
  // The header uses lineLocked because logLine would lock `g_mu` a second time and deadlock.
  lineLocked(kRule);
  lineLocked("LAUNCHER SESSION STARTED");
  lineLocked(platformLine());
  lineLocked("Working directory: " + workingFolder());
  lineLocked(kRule);
  return {};
}

bool launcherLogOpen() {
  std::lock_guard lock(g_mu);
  return g_fd >= 0;
}

int64_t launcherLogSessionStart() {
  std::lock_guard lock(g_mu);
  return g_fd >= 0 ? g_session_start : 0;
}

int launcherLogFd() {
  std::lock_guard lock(g_mu);
  return g_fd;
}

void logLine(std::string_view message) {
  std::lock_guard lock(g_mu);
  if (g_fd >= 0) lineLocked(message);
}

void closeLauncherLog() {
  std::lock_guard lock(g_mu);
  // A second call finds no open log and writes no second footer.
  if (g_fd < 0) return;
  lineLocked("LAUNCHER SESSION ENDED");
  lineLocked(kRule);
  ::close(g_fd);
  g_fd = -1;
}

}  // namespace velmo::launcher
