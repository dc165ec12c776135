// A new or repaired virtual environment is built beside `.venv`, in `.venv.new`, and takes
// `.venv`'s place only once its packages are installed and import: a set-up that fails, or is
// stopped half-way, never touches the environment the backend runs with. Paths are relative to
// the working folder, the installation.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace velmo::launcher {

inline constexpr const char* kVenvDir = ".venv";
inline constexpr const char* kVenvStaging = ".venv.new";

// The staging environment's interpreter, relative.
std::string stagedVenvPython();

// Removes what an earlier, unfinished set-up left in the staging folder.
base::Status clearVenvStaging();

// The staging folder's absolute path, written into the environment's files by `python -m venv`
// and pip (pyvenv.cfg, the activation scripts, the "#!" line of each script launcher), becomes
// `.venv`'s in those files; then the staging folder is put in place of `.venv` and asked, there,
// whether it works. Only then is what was there before removed; when a rename fails or the check
// says no, the old `.venv` is put back as it was (the new one goes back to the staging folder).
base::Status installStagedVenv(const std::function<bool()>& worksInPlace);

}  // namespace velmo::launcher
