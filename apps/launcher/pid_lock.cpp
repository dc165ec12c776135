#include "pid_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace velmo::launcher {

namespace {

std::optional<int> positiveNumber(std::string_view text) {
  text = base::TrimSpace(text);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0)
    return std::nullopt;
  return value;
}

}  // namespace

bool isLauncherPIDAlive(int pid) { return pid > 0 && platform::IsProcessAlive(pid); }

std::expected<std::function<void()>, LockRefused> acquirePIDLock(const std::string& path) {
  const int self = static_cast<int>(::getpid());
  const std::string own = std::to_string(self);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] auto n = ::write(fd, own.data(), own.size());
      ::close(fd);
      return [path, own] {
        auto content = platform::ReadWholeFile(path);
        if (content && base::TrimSpace(*content) == own) ::unlink(path.c_str());
      };
    }
    if (errno != EEXIST) {
      return std::unexpected(LockRefused{base::Error(
          fmt::format("failed to create lock file {}: {}", path, std::strerror(errno)))});
    }
    auto content = platform::ReadWholeFile(path);
    if (!content) {
      return std::unexpected(LockRefused{base::Error(
          fmt::format("failed to read lock file {}: {}", path, std::strerror(content.error())))});
    }
    auto holder = positiveNumber(*content);
    // Our own id can only be left over from an ended launcher whose id we now have.
    if (holder && *holder != self && isLauncherPIDAlive(*holder)) {
      return std::unexpected(LockRefused{
          base::Error(fmt::format("another instance is already running (PID {})", *holder)), true});
    }
    ::unlink(path.c_str());
  }
  return std::unexpected(
      LockRefused{base::Error(fmt::format("could not acquire lock file {}", path))});
}

}  // namespace velmo::launcher
