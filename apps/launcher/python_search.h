// Finding the interpreter that the set-up builds on: the private runtime `bin/python/bin/python3`
// when the installation ships one (the server runs the backend with it), else the one that
// VELMO_PYTHON names, else the first of python3, python, python3.10 ... python3.14 on PATH, then
// in /usr/local/bin and /usr/bin, that answers "--version" as Python 3.10 or newer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::launcher {

inline constexpr const char* kPythonDownloadPage = "https://www.python.org/downloads/";

// The names tried on PATH, in order.
std::vector<std::string> pythonCommandNames();
// The folders searched after PATH.
std::vector<std::string> commonPythonFolders();

// An interpreter (a path, or a bare name found on PATH), or "" when none fits.
std::string findPython();
// The same, with other folders in place of the common ones.
std::string findPython(const std::vector<std::string>& folders);

// Major and minor of "Python 3.11.2" (what "--version" prints), else nothing.
struct PythonVersion {
  int major = 0;
  int minor = 0;
};
std::optional<PythonVersion> parsePythonVersion(std::string_view versionOutput);
bool isSupportedPython(const PythonVersion& version);

}  // namespace velmo::launcher
