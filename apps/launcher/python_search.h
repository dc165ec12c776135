// Finding the interpreter that the set-up builds on. The private runtime `bin/python/bin/python3`
// comes first, unprobed, when the installation ships one (the server runs the backend with it).
// Otherwise the candidates are, in order, the one VELMO_PYTHON names, the distribution's
// /usr/bin/python3, then python3, python, python3.10 ... python3.14 on PATH and in /usr/local/bin
// and /usr/bin; each is run, and taken only when it is Python 3.10 or newer and has working ssl,
// venv and ensurepip modules (a self-built interpreter or a version manager's shim often lacks
// one, and a virtual environment made with it cannot install anything). Every candidate refused is
// logged with the reason, and kept for the report when none is left.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::launcher {

inline constexpr const char* kPythonDownloadPage = "https://www.python.org/downloads/";

// The names tried on PATH, in order.
std::vector<std::string> pythonCommandNames();

// Where the search looks besides VELMO_PYTHON and PATH; tests put other places here.
struct PythonPlaces {
  std::string distribution = "/usr/bin/python3";
  std::vector<std::string> folders = {"/usr/local/bin", "/usr/bin"};
};

struct PythonSearch {
  std::string chosen;                // a path, or a bare name found on PATH; "" when none fits
  std::vector<std::string> refused;  // "<candidate>: <why>", in the order they were tried
};
PythonSearch searchPython(const PythonPlaces& places = {});

// The chosen interpreter of searchPython, or "".
std::string findPython(const PythonPlaces& places = {});

// Major and minor of "Python 3.11.2" (what "--version" prints), else nothing.
struct PythonVersion {
  int major = 0;
  int minor = 0;
};
std::optional<PythonVersion> parsePythonVersion(std::string_view versionOutput);
bool isSupportedPython(const PythonVersion& version);

}  // namespace velmo::launcher
