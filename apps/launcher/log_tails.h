// The diagnostics after a failed start: the last 30 lines that this start added to the server's
// and the backend's log files on the console, and every line of them logged at an error level
// copied into the launcher log. They look in `logs` under the installation, whatever log folder
// the server is set to, and never fail: a missing or unreadable file is one printed line.
#pragma once

namespace velmo::launcher {

// Notes where both files end now, right before the server starts; the tails begin there.
void markLogTailsStart();

void showGoLogs();
void showPythonLogs();

}  // namespace velmo::launcher
