// The folder under which desktop programs keep the current user's settings: APPDATA when set
// (Windows' own variable, honoured everywhere so a caller can point it elsewhere), else
// XDG_CONFIG_HOME when it is an absolute path, else ~/.config from HOME.
#pragma once

#include <optional>
#include <string>

namespace velmo::platform {

// Nothing when none of the variables gives a folder.
std::optional<std::string> UserConfigDir();

}  // namespace velmo::platform
