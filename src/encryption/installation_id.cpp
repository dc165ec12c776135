/*
 * Keeps one random identifier per installation in a file and returns the same text at each start.
 * InstallationID reads the file if it exists; otherwise it writes a temporary file, flushes it and
 * links it to the final name, then reads that name back. The identifier feeds the data key, so an
 * existing file is never overwritten or replaced here.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/hex.h"
#include "base/path.h"
#include "encryption/data_key.h"

namespace velmo::encryption {

namespace {

// Trailing white space, such as the line feed written at creation, is not part of the identifier.
// An empty file is an error rather than a reason to make a new identifier, which would change the
// data key.
base::Result<std::string> ReadID(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream content;
  content << in.rdbuf();
  std::string id = content.str();
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  if (id.empty()) return base::Fail(fmt::format("installation identifier file {} is empty", path));
  return id;
}

// write may take only part of the text or be interrupted by a signal, so it is repeated from where
// it stopped.
base::Status WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(std::string("write: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

base::Result<std::string> InstallationID(const std::string& root_dir) {
  const std::string path = base::JoinPath(root_dir, ".install_id");
  if (::access(path.c_str(), F_OK) == 0) return ReadID(path);

  uint8_t random[16];
  if (RAND_bytes(random, sizeof(random)) != 1)
    return base::Fail("failed to make an installation identifier");
  const std::string id = base::HexEncode(random);

  // Written whole under a private name, then linked into place: a second process starting at
  // the same moment either wins the link or reads the complete winner.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // a unique name, mode 0600
  if (fd < 0) return base::Fail(fmt::format("create {}: {}", temp, std::strerror(errno)));
  auto written = WriteAll(fd, id + "\n");
  // Flushed before the link, so that the final name does not appear ahead of its contents after a
  // crash.
  if (written && ::fsync(fd) != 0)
    written = base::Fail(std::string("fsync: ") + std::strerror(errno));
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  // link fails with EEXIST when the name is taken, whereas rename would replace the winner's file.
  // The temporary name is in the same folder because a hard link cannot cross file systems.
  int linked = ::link(temp.c_str(), path.c_str());
  // Saved at once, as the unlink below may change errno.
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    return base::Fail(fmt::format("create {}: {}", path, std::strerror(link_errno)));
  }
  // Read back instead of returning id: after EEXIST the file holds the other process's identifier,
  // and both must use that one.
  return ReadID(path);
}

}  // namespace velmo::encryption
