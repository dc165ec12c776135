// Whole-file reads and writes, for small files that other programs may own too (settings files,
// desktop entries, /proc entries). A replacement never leaves a half-written file behind: the
// bytes go to a temporary file in the same folder, are flushed and renamed over the target.
// Error messages name the failed operation and path ("open /x/y.json: Permission denied").
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::platform {

// The text of one symbolic link (what it points at, not resolved further).
base::Result<std::string> ReadLink(const std::string& path);

// The path a chain of symbolic links ends at (the last one may point at nothing yet); the path
// itself when it is no link. Fails on a loop or an unreadable link.
base::Result<std::string> ResolveLinks(const std::string& path);

// The owner of what the path names after following links, or of the nearest folder on its way
// that exists when it does not (the folder a new file would be made in); with the path it belongs
// to. Fails when nothing on the way can be looked at.
struct PathOwner {
  std::string path;
  uid_t uid;
};
base::Result<PathOwner> OwnerOfNearest(const std::string& path);

// The file's bytes; nothing when it or a folder on its way does not exist.
base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// The file's bytes, or the errno value of the failed open or read, for callers that tell
// causes apart (a missing file, a process that ended) or word the failure themselves.
std::expected<std::string, int> ReadWholeFile(const std::string& path);

// Writes all of bytes to the descriptor, resuming after interruptions and short writes; false
// when a write fails (errno tells why).
bool WriteAll(int fd, std::string_view bytes);

// Creates the folder and its missing parents with the mode (less the umask).
base::Status MakeDirs(const std::string& dir, mode_t mode);

// Replaces the file with bytes. A symbolic link is followed (ResolveLinks), so the link stays and
// its target gets the new content. An existing file keeps its mode and must be writable; a new
// one gets newFileMode less the umask. The file's folder must exist.
base::Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t newFileMode);

// Replaces the file at path itself (a symbolic link there is replaced, not followed) with bytes
// whose mode is exactly `mode`, whatever the umask. The file's folder must exist.
base::Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace velmo::platform
