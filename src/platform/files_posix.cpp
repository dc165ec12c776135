#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/random.h"
#include "platform/files.h"

namespace velmo::platform {

namespace {

std::unexpected<base::Error> fail(std::string_view op, const std::string& path, int err) {
  return base::Fail(std::string(op) + " " + path + ": " + std::strerror(err));
}

// The folder part and the name part of a path, split at its last '/'.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The rest of an open file; the errno value when a read fails.
std::expected<std::string, int> readAll(int fd) {
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

// Writes bytes into a new temporary file beside target (created with createMode less the umask,
// then set to exactMode when one is given), flushes it and renames it over target.
base::Status replaceThroughTemporary(const std::string& target, std::string_view bytes,
                                     mode_t createMode, std::optional<mode_t> exactMode) {
  const auto [dir, name] = splitPath(target);
  const std::string temp = dir + "/." + name + ".tmp-" + base::RandomHex(6);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
  if (fd < 0) return fail("open", temp, errno);

  auto abandon = [&](std::string_view op, const std::string& what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(op, what, err);
  };
  if (!WriteAll(fd, bytes)) return abandon("write", temp, errno);
  if (exactMode && ::fchmod(fd, *exactMode) != 0) return abandon("chmod", temp, errno);
  if (::fsync(fd) != 0) return abandon("sync", temp, errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail("close", temp, err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail("rename", target, err);
  }
  // The rename itself is durable only once the folder is flushed; best effort.
  if (const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace

base::Result<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);  // possibly cut: again with room to spare
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

base::Result<std::string> ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return current;
      return fail("lstat", current, errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    auto target = ReadLink(current);
    if (!target) return std::unexpected(target.error());
    if (target->empty()) return fail("readlink", current, ENOENT);
    current = target->front() == '/' ? *target : splitPath(current).first + "/" + *target;
  }
  return fail("open", path, ELOOP);
}

base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  // Non-blocking, so that a FIFO in the file's place cannot hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return base::Fail("read " + path + ": " +
                      (err == EISDIR ? std::strerror(err) : "not a regular file"));
  }
  auto content = readAll(fd);
  ::close(fd);
  if (!content) return fail("read", path, content.error());
  return std::optional<std::string>(std::move(*content));
}

std::expected<std::string, int> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto content = readAll(fd);
  ::close(fd);
  return content;
}

base::Status MakeDirs(const std::string& dir, mode_t mode) {
  // Each prefix in turn, from the outside in; a file standing where a folder belongs stops it.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string prefix = dir.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/') {
      struct stat st {};
      if (::stat(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail("mkdir", prefix, ENOTDIR);
      } else if (errno != ENOENT) {
        return fail("mkdir", prefix, errno);
      } else if (::mkdir(prefix.c_str(), mode) != 0) {
        const int err = errno;
        // Someone else made it meanwhile: fine when it is a folder.
        if (!(err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
          return fail("mkdir", prefix, err);
        }
      }
    }
    if (end == std::string::npos) break;
  }
  return {};
}

base::Result<PathOwner> OwnerOfNearest(const std::string& path) {
  std::string at = path.empty() ? "." : path;
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) return PathOwner{at, st.st_uid};
    if ((errno != ENOENT && errno != ENOTDIR) || at == "." || at == "/") {
      return fail("stat", at, errno);
    }
    at = splitPath(at).first;
  }
}

base::Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t newFileMode) {
  auto resolved = ResolveLinks(path);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string& target = *resolved;

  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return fail("open", target, EISDIR);
    if (!S_ISREG(st.st_mode)) return base::Fail("open " + target + ": not a regular file");
    // The rename below would get past a file its owner made read-only; refuse as a write would.
    if (::access(target.c_str(), W_OK) != 0) return fail("open", target, errno);
  }

  // A new file is made with its mode at once; an existing one's mode is copied onto the
  // temporary file, which is private until then.
  return replaceThroughTemporary(target, bytes, exists ? 0600 : newFileMode,
                                 exists ? std::optional<mode_t>(st.st_mode & 07777) : std::nullopt);
}

base::Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  return replaceThroughTemporary(path, bytes, 0600, mode);
}

}  // namespace velmo::platform
