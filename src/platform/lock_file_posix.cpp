#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/lock_file.h"

namespace velmo::platform {

namespace {

std::string readAll(int fd) {
  std::string text;
  char buffer[64];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
    if (text.size() > 4096) break;
  }
  return text;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  auto begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

int positivePid(const std::string& text) {
  std::string t = trimmed(text);
  int pid = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  return ec == std::errc() && end == t.data() + t.size() && pid > 0 ? pid : 0;
}

// The id the holder wrote. A holder that has just taken the lock writes its id right after;
// give it a moment rather than report no id.
int holderPidOf(int fd) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    if (int pid = positivePid(readAll(fd)); pid > 0) return pid;
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(20ms);
  }
}

// Whether the path still names the file we opened: a holder that released removed it, and a new
// holder may have made another one there since.
bool stillThere(int fd, const std::string& path) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

std::expected<std::function<void()>, LockRefusal> AcquireLockFile(const std::string& path) {
  const std::string own = std::to_string(::getpid());
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return std::unexpected(LockRefusal{LockRefusal::Kind::Failed, 0, "open", errno});
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      LockRefusal refusal{LockRefusal::Kind::Failed, 0, "flock", err};
      if (err == EWOULDBLOCK) refusal = {LockRefusal::Kind::Held, holderPidOf(fd), "", 0};
      ::close(fd);
      return std::unexpected(refusal);
    }
    if (!stillThere(fd, path)) {
      ::close(fd);
      continue;
    }
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, own.data(), own.size(), 0) != static_cast<ssize_t>(own.size())) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(LockRefusal{LockRefusal::Kind::Failed, 0, "write", err});
    }
    struct Held {
      std::mutex mu;  // guards fd
      int fd;
    };
    auto held = std::make_shared<Held>();
    held->fd = fd;
    return [held, path, own] {
      std::lock_guard lock(held->mu);
      if (held->fd < 0) return;
      // Removed while still locked, so no one can take the old file for a live lock.
      if (stillThere(held->fd, path) && trimmed(readAll(held->fd)) == own) ::unlink(path.c_str());
      ::close(held->fd);
      held->fd = -1;
    };
  }
  return std::unexpected(LockRefusal{LockRefusal::Kind::Unstable, 0, "", 0});
}

std::optional<int> LockFileHolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // A shared lock, given back at once: only a holder's exclusive lock refuses it.
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  std::optional<int> holder;
  if (rc != 0 && errno == EWOULDBLOCK) holder = holderPidOf(fd);
  ::close(fd);
  return holder;
}

}  // namespace velmo::platform
