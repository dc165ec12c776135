/*
 * Judges the set-up from file checks alone and starts no interpreter, so it is cheap at each
 * start. The helpers supply paths and tests, and checkSetupNeeded combines them.
 */
#include "setup_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/path.h"
#include "platform/process.h"

namespace velmo::launcher {

bool pathMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string findBundledPython() {
  const std::string relative = platform::HostConventionsOfThisSystem().bundledInterpreter;
  if (!pathExists(relative)) return "";
  std::error_code ec;
  auto absolute = std::filesystem::absolute(relative, ec);
  return ec ? relative : absolute.string();
}

bool isBundledPythonReady() {
  // The marker lies in the runtime's own folder.
  return pathExists(base::JoinPath("bin/python", kDepsMarker));
}

std::string venvPython() {
  return base::JoinPath(".venv", platform::HostConventionsOfThisSystem().venvInterpreter);
}

std::string venvMarker() { return base::JoinPath(".venv", kDepsMarker); }

bool checkSetupNeeded() {
  // When the private runtime's interpreter exists, only its marker counts and `.venv` is not
  // looked at. The two tests for `.venv` differ on purpose: an interpreter that cannot be examined
  // passes, a marker that cannot be examined asks for set-up.
  bool needed = findBundledPython().empty() ? pathMissing(venvPython()) || !pathExists(venvMarker())
                                            : !isBundledPythonReady();
  return needed || pathMissing(".env");
}

}  // namespace velmo::launcher
