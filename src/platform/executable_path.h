// Where the running program lives, for finding the installation folder beside it.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::platform {

// The absolute path of the running program's file, links resolved.
base::Result<std::string> ExecutablePath();

// The kernel's link text for a running program: a program replaced on disk while it runs reads
// back as "<path> (deleted)"; when a program stands at <path> again, that path is the answer.
std::string ProgramPathFromLink(std::string link);

}  // namespace velmo::platform
