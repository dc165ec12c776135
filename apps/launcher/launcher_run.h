// The whole life of velmo-launcher: lock, log, set-up check, installation check, shortcut, the
// server's start, the wait for its web console, then supervision until the server ends, the
// page asks for a stop or a signal comes. Every way out ends the process through doExit.
#pragma once

#include <string>

namespace velmo::launcher {

[[noreturn]] void runLauncher();

// The installation folder of the launcher's program: its folder, or the folder above when the
// program lives in `bin` (beside the server).
std::string baseFolderOf(const std::string& executable);

}  // namespace velmo::launcher
