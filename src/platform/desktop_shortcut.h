// The desktop shortcut of a program. On Linux it is a Desktop Entry file, written into the
// user's applications folder ($XDG_DATA_HOME/applications) and into the desktop folder when
// the user has one (XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop when it exists). Each
// file is written atomically with mode 0755 and left alone when it already holds this entry.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::platform {

struct DesktopShortcut {
  std::string fileName;  // "Velmo.desktop"
  std::string name;
  std::string comment;
  std::string target;   // the program; started with no arguments
  std::string workDir;  // its working folder
  std::string icon;     // an image file, or empty
};

// The entry's text.
std::string DesktopEntryText(const DesktopShortcut& shortcut);

// The folders the shortcut goes into, from the environment and the user's folder settings.
std::vector<std::string> DesktopShortcutFolders();

// Writes the entry into every folder of DesktopShortcutFolders. Every folder is tried; the
// first failure is returned.
base::Status CreateDesktopShortcut(const DesktopShortcut& shortcut);
// The same into the given folders (created when missing).
base::Status CreateDesktopShortcutIn(const DesktopShortcut& shortcut,
                                     const std::vector<std::string>& folders);

}  // namespace velmo::platform
