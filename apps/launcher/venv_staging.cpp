#include "venv_staging.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/path.h"
#include "platform/files.h"
#include "platform/process.h"

namespace velmo::launcher {

namespace {

namespace fs = std::filesystem;

constexpr const char* kVenvRetired = ".venv.old";

base::Status removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // a link there goes, not what it points at
  if (ec) return base::Fail("remove " + path + ": " + ec.message());
  return {};
}

base::Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Fail("rename " + from + " to " + to + ": " + std::strerror(errno));
  return {};
}

// Every occurrence of `from` in the file becomes `to`; its mode stays. Files with a NUL byte
// (compiled code) are left alone: their lengths may not change.
base::Status rewriteFile(const fs::path& file, const std::string& from, const std::string& to) {
  auto bytes = platform::ReadWholeFile(file.string());
  if (!bytes && bytes.error() == ENOENT) return {};
  if (!bytes) return base::Fail("read " + file.string() + ": " + std::strerror(bytes.error()));
  if (bytes->find('\0') != std::string::npos || bytes->find(from) == std::string::npos) return {};
  std::string text = std::move(*bytes);
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return base::Fail("stat " + file.string() + ": " + std::strerror(errno));
  return platform::ReplaceFile(file.string(), text, st.st_mode & 07777);
}

base::Status pointAtFinalPlace() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return base::Fail("working folder: " + ec.message());
  // What `python -m venv` resolved the relative name to. The folder name of the final place is a
  // prefix of the staging one's, so the replacement is the absolute staging path as a whole.
  const std::string from = (cwd / kVenvStaging).string();
  const std::string to = (cwd / kVenvDir).string();
  std::vector<fs::path> files = {fs::path(kVenvStaging) / "pyvenv.cfg"};
  const fs::path scripts =
      fs::path(kVenvStaging) / platform::HostConventionsOfThisSystem().venvScriptsDir;
  for (fs::directory_iterator it(scripts, ec), end; !ec && it != end; it.increment(ec)) {
    // The interpreter links point at the base interpreter, not into the environment.
    if (it->symlink_status().type() == fs::file_type::regular) files.push_back(it->path());
  }
  if (ec) return base::Fail("list " + scripts.string() + ": " + ec.message());
  for (const auto& file : files) {
    if (auto done = rewriteFile(file, from, to); !done) return done;
  }
  return {};
}

}  // namespace

std::string stagedVenvPython() {
  return base::JoinPath(kVenvStaging, platform::HostConventionsOfThisSystem().venvInterpreter);
}

base::Status clearVenvStaging() { return removeTree(kVenvStaging); }

base::Status installStagedVenv(const std::function<bool()>& worksInPlace) {
  if (auto fixed = pointAtFinalPlace(); !fixed) return fixed;
  if (auto cleared = removeTree(kVenvRetired); !cleared) return cleared;
  struct stat st {};
  const bool hadOld = ::lstat(kVenvDir, &st) == 0;
  if (hadOld) {
    if (auto moved = renamePath(kVenvDir, kVenvRetired); !moved) return moved;
  }
  if (auto placed = renamePath(kVenvStaging, kVenvDir); !placed) {
    if (hadOld) (void)renamePath(kVenvRetired, kVenvDir);
    return placed;
  }
  if (!worksInPlace()) {
    (void)renamePath(kVenvDir, kVenvStaging);
    if (hadOld) (void)renamePath(kVenvRetired, kVenvDir);
    return base::Fail("the new environment does not work in its place");
  }
  // The new environment is in place; a leftover of the old one only costs space, and the next
  // set-up removes it.
  (void)removeTree(kVenvRetired);
  return {};
}

}  // namespace velmo::launcher
