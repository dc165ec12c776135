// The first-time set-up of the backend's runtime: an interpreter, then the private runtime's
// package installer or a virtual environment that sees the system's packages, the GPU build of
// torch where it is due, the backend's package list and an import test; only then the install
// marker and `.env` from `.env.example`, so a set-up that did not finish is redone at the next
// start. A virtual environment is built beside `.venv` and replaces it only once it works, and a
// `.venv` that already imports the backend's packages is never rebuilt. Console lines, "SETUP"
// log lines and progress values report every step. Paths are relative to the working folder,
// the installation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python_search.h"

namespace velmo::launcher {

inline constexpr const char* kRequirementsFile = "python_service/requirements.txt";

// True when the set-up succeeded. A failed one leaves `.venv` as it was.
bool runSetup();
// The same, with the interpreter searched for in other places.
bool runSetup(const PythonPlaces& places);

// An existing `.venv` (and no private runtime) whose interpreter imports the backend's packages
// is kept as it is: its marker and `.env` are written where missing, and true says no set-up is
// needed.
bool keepWorkingVenv();

// "ok" into the first of these that can be written: the private runtime's folder (for its
// interpreter), the folder above the interpreter's folder, the working folder.
void writeDepsMarker(const std::string& interpreter);

// Major and minor version from the output of `pip --version`; nothing when it is not that.
std::optional<std::pair<int, int>> parsePipVersion(std::string_view output);
// `.env` with the bytes of `.env.example` when `.env` is missing; failures are silent.
void writeEnvFromExample();

// The launcher's set-up step: the check, and when set-up is needed its heading, prompts and run;
// a failed set-up ends the launcher with its fatal message.
void firstTimeSetupStep();

}  // namespace velmo::launcher
