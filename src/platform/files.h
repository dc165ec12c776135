// Whole-file reads and replacements for small settings files that other programs own too.
// A replacement never leaves a half-written file behind: the bytes go to a temporary file in the
// same folder, are flushed and renamed over the target, which keeps its mode; a symbolic link
// is followed, so the link stays and its target gets the new content. Error messages name the
// failed operation and path ("open /x/y.json: Permission denied").
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::platform {

// The path a chain of symbolic links ends at (the last one may point at nothing yet); the path
// itself when it is no link. Fails on a loop or an unreadable link.
base::Result<std::string> ResolveLinks(const std::string& path);

// The file's bytes; nothing when it or a folder on its way does not exist.
base::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Creates the folder and its missing parents with the mode (less the umask).
base::Status MakeDirs(const std::string& dir, mode_t mode);

// Replaces the file (after ResolveLinks) with bytes. An existing file keeps its mode and must be
// writable; a new one gets newFileMode less the umask. The file's folder must exist.
base::Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t newFileMode);

}  // namespace velmo::platform
