#include "server_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/process.h"

namespace velmo::app {

namespace {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::optional<std::string> readTrimmed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buffer.str();
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::optional<long> parsePID(const std::string& text) {
  long pid = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || ptr != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

bool isServerPIDAlive(long pid) {
  return pid > 0 && platform::IsProcessAlive(static_cast<int>(pid));
}

base::Result<ReleaseFunc> acquireServerLock(const std::string& lockPath) {
  const std::string own = std::to_string(::getpid());
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(lockPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      bool written = ::write(fd, own.data(), own.size()) == static_cast<ssize_t>(own.size());
      int err = errno;
      ::close(fd);
      if (!written) {
        ::unlink(lockPath.c_str());
        return base::Fail("failed to create lock file " + lockPath + ": write " + lockPath +
                          ": " + errnoText(err));
      }
      return ReleaseFunc([lockPath, own] {
        auto text = readTrimmed(lockPath);
        if (text && *text == own) ::unlink(lockPath.c_str());
      });
    }
    if (errno != EEXIST) {
      return base::Fail("failed to create lock file " + lockPath + ": open " + lockPath + ": " +
                        errnoText(errno));
    }
    if (auto text = readTrimmed(lockPath)) {
      // Our own id can only be a dead holder's whose id was reused for us.
      if (auto pid = parsePID(*text); pid && *pid != ::getpid() && isServerPIDAlive(*pid)) {
        return base::Fail("another instance is already running (PID " + std::to_string(*pid) +
                          ")");
      }
    }
    // Stale: its holder is gone, or it holds no id we can use.
    ::unlink(lockPath.c_str());
  }
  return base::Fail("could not acquire lock file " + lockPath);
}

}  // namespace velmo::app
