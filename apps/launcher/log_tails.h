// The diagnostics after a failed start: the last 30 lines of the server's and the backend's log
// files on the console, and every error line of those files copied into the launcher log. They
// look in `logs` under the installation, whatever log folder the server is set to, and never
// fail: a missing or unreadable file is one printed line.
#pragma once

namespace velmo::launcher {

void showGoLogs();
void showPythonLogs();

}  // namespace velmo::launcher
