// Opening an address in the user's browser. On Linux that is `xdg-open URL`: the address is one
// argument (no shell), the opener gets the null device as its standard streams and a process
// group of its own, and it is reaped in the background; nobody waits for the browser.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::platform {

// Fails when the opener is not installed or cannot be started; what the opener does with the
// address afterwards is not reported.
base::Status OpenBrowser(const std::string& url);

}  // namespace velmo::platform
