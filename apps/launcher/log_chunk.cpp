/*
 * Reads one bounded piece of a log file from a byte offset and tells where the next piece starts.
 * A caller can pass `next` back as the offset to follow a growing file, and parseLogOffset turns
 * the text form of an offset into a number that is never negative.
 */
#include "log_chunk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/utf8.h"

namespace velmo::launcher {

namespace {

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

}  // namespace

std::expected<LogChunk, LogChunkError> readLogChunk(const std::string& path, int64_t offset,
                                                    size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LogChunkError::NotAvailable);
  FileCloser closer{fd};
  if (offset < 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(LogChunkError::BadOffset);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(LogChunkError::NotAvailable);
  // An offset at or past the end gives an empty chunk whose `next` is that same offset.
  const int64_t rest = info.st_size > offset ? info.st_size - offset : 0;
  // One byte beyond the bound tells whether the cut falls inside a character.
  std::string buffer(static_cast<size_t>(std::min<int64_t>(rest, maxBytes + 1)), '\0');
  size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end as it is now; a failing read gives what was read so far
    got += static_cast<size_t>(n);
  }
  buffer.resize(got);
  if (got > maxBytes) buffer.resize(base::Utf8Prefix(buffer, maxBytes).size());
  LogChunk chunk;
  // With a 1000-byte file, offset 900 and a bound of 64, 65 bytes are read; if a two-byte
  // character fills positions 63 and 64, counted from 0, 63 bytes are kept and `next` is 963.
  chunk.next = offset + static_cast<int64_t>(buffer.size());
  chunk.bytes = std::move(buffer);
  return chunk;
}

int64_t parseLogOffset(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text that is empty, negative, too large or followed by anything else, such as "12a", means the
  // start of the file.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return 0;
  return value;
}

}  // namespace velmo::launcher
