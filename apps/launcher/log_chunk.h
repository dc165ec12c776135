// One read of the launcher log for the page: the bytes from an offset up to the end of the file
// as it is now, at most `maxBytes` of them (a longer rest is left for the next read, and a cut
// never splits a UTF-8 character). The file is opened for this one read and closed again, so it
// may end in the middle of a line that is still being written; the next read continues there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace velmo::launcher {

inline constexpr size_t kLogChunkBytes = 1 << 20;

struct LogChunk {
  std::string bytes;
  int64_t next = 0;  // the offset after the bytes; the offset itself when nothing was read
};

enum class LogChunkError {
  NotAvailable,  // the file cannot be opened
  BadOffset,     // the read position cannot be set there
};

std::expected<LogChunk, LogChunkError> readLogChunk(const std::string& path, int64_t offset,
                                                    size_t maxBytes = kLogChunkBytes);

// The query's offset: a decimal 64-bit integer; missing, unparsable or negative gives 0.
int64_t parseLogOffset(const std::string& text);

}  // namespace velmo::launcher
