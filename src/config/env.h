// Readers of one environment variable, shared by every component that reads its own settings.
// All trim white space first; an empty or all-blank value counts as unset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::config {

// The trimmed value, else def.
std::string getenv(std::string_view name, std::string_view def);
// Unset gives def; a value that is not an optional sign and decimal digits (or is out of range)
// gives the parse error.
base::Result<int64_t> getenvInt(std::string_view name, int64_t def);
// The parsed whole number, else def (unset or bad).
int64_t getenvIntFallback(std::string_view name, int64_t def);
// The parsed duration text ("45s", "1.5h", "2h45m"), else def (unset or bad).
std::chrono::nanoseconds getenvDuration(std::string_view name, std::chrono::nanoseconds def);
// Unset gives def; 1, true, yes and on in any letter case give true; anything else false.
bool getenvBool(std::string_view name, bool def);

// Whole decimal number with an optional sign: "parsing \"x\": invalid syntax" or
// "parsing \"x\": value out of range" on failure.
base::Result<int64_t> ParseWholeNumber(std::string_view text);

}  // namespace velmo::config
