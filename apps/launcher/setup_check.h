// Whether the installation still needs its first-time set-up: the backend's interpreter (the
// private runtime with its install marker, else the virtual environment's interpreter with its
// own marker) and the settings file `.env`. Paths are relative to the working folder, the
// installation. A marker is written only by a set-up whose import test passed.
#pragma once

#include <string>

namespace velmo::launcher {

inline constexpr const char* kDepsMarker = ".velmo_deps_installed";

// The private runtime's interpreter as an absolute path when that file exists, else "".
std::string findBundledPython();
// The private runtime's install marker exists.
bool isBundledPythonReady();
// The virtual environment's interpreter, relative.
std::string venvPython();
// The virtual environment's install marker, relative.
std::string venvMarker();

bool checkSetupNeeded();

// Absence is what counts: a file that exists but cannot be examined counts as present.
bool pathMissing(const std::string& path);
// Present only when it can be examined.
bool pathExists(const std::string& path);

}  // namespace velmo::launcher
