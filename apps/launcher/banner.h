// The banner written to standard output at start, before the launcher log exists: a framed
// box 58 columns wide inside with the product word, the tagline and the version.
#pragma once

#include <string>

namespace velmo::launcher {

inline constexpr const char* kLauncherVersion = "0.9.52";

std::string launcherBanner();

// Columns a text takes on a terminal: one per character (the banner uses no wide ones).
size_t displayWidth(const std::string& text);

}  // namespace velmo::launcher
