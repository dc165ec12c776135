// The desktop shortcut `Velmo.desktop` that starts this launcher in its installation folder,
// made or refreshed at every start.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::launcher {

// target: the launcher's own program. Errors: "launcher executable not found at P: ...", or
// the failure to write an entry.
base::Status createDesktopShortcut(const std::string& baseFolder, const std::string& target);

}  // namespace velmo::launcher
