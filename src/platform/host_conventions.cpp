// Where each host keeps the interpreter of a virtual environment, how it names and joins its
// search path, and whether variable names ignore case. Plain data, so both sets are testable
// on any host.
#include "platform/process.h"

namespace velmo::platform {

const HostConventions& PosixConventions() {
  static const HostConventions c{
      .pathVariable = "PATH",
      .pathListSeparator = ':',
      .envNamesIgnoreCase = false,
      .venvInterpreter = "bin/python",
      .venvScriptsDir = "bin",
      .bundledInterpreter = "bin/python/bin/python3",
      .bundledMarker = "bin/python/bin/python3",
      // The private interpreter's folder also holds the scripts its packages install.
      .bundledSearchDirs = {""},
  };
  return c;
}

const HostConventions& WindowsConventions() {
  static const HostConventions c{
      .pathVariable = "PATH",
      .pathListSeparator = ';',
      .envNamesIgnoreCase = true,
      .venvInterpreter = "Scripts/python.exe",
      .venvScriptsDir = "Scripts",
      .bundledInterpreter = "bin/python/python.exe",
      .bundledMarker = "bin/python/python.exe",
      .bundledSearchDirs = {"", "Scripts"},
  };
  return c;
}

const HostConventions& HostConventionsOfThisSystem() {
#ifdef _WIN32
  return WindowsConventions();
#else
  return PosixConventions();
#endif
}

}  // namespace velmo::platform
