// A single-instance lock: an advisory lock (flock) on a file, held for the life of the process,
// with the holder's process id written into it for the messages of a refused start. Only a live
// lock holder blocks: a file that no process holds is free whatever id it names, so a holder that
// was killed, or an id that now belongs to an unrelated program, never blocks the next start.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace velmo::platform {

struct LockRefusal {
  enum class Kind {
    Held,     // another process holds the lock; holderPid is the id it wrote (0: none yet)
    Failed,   // the file cannot be opened or locked: op and err say why
    Unstable  // the file was replaced under us twice in a row
  };
  Kind kind = Kind::Failed;
  int holderPid = 0;
  std::string op;  // "open", "flock" or "write"
  int err = 0;     // errno
};

// The release it gives removes the file while it still holds our id (a file rewritten by someone
// else is left alone) and lets the lock go; a second call does nothing. Without a release the
// lock ends with the process and the file stays behind, free for the next start.
std::expected<std::function<void()>, LockRefusal> AcquireLockFile(const std::string& path);

// Whether a live process holds the lock at path, without taking it for longer than the test:
// the id the holder wrote (0 when none yet), or nothing when the file is missing or free.
std::optional<int> LockFileHolder(const std::string& path);

}  // namespace velmo::platform
