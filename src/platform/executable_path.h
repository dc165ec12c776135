// Where the running program lives, for finding the installation folder beside it.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::platform {

// The absolute path of the running program's file, links resolved.
base::Result<std::string> ExecutablePath();

}  // namespace velmo::platform
