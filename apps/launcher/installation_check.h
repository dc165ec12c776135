// The installation check before the server starts: the backend's interpreter, the settings
// file and the vector database program, one console line each, every item reported before the
// result. The folders `data` and `logs` are made on the way.
#pragma once

#include <string>

namespace velmo::launcher {

enum class CheckResult { Passed, Failed, Warning };

// One console line (label padded to 40, a coloured sign), with the hint line below for a
// failure or a warning.
std::string checkLine(CheckResult result, const std::string& label, const std::string& hint = "");

// True when the interpreter and `.env` are there; the vector database never fails the check.
bool validateEnvironment();

}  // namespace velmo::launcher
