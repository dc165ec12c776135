/*
 * Fills in a desktop entry for the launcher and passes it to the platform layer, which writes it
 * and whose status is returned unchanged.
 */
#include "shortcut.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "platform/desktop_shortcut.h"

namespace velmo::launcher {

base::Status createDesktopShortcut(const std::string& baseFolder, const std::string& target) {
  struct stat st {};
  // Checked first, so that no entry is written for a program that is not there.
  if (::stat(target.c_str(), &st) != 0) {
    return base::Fail(fmt::format("launcher executable not found at {}: stat {}: {}", target,
                                  target, std::strerror(errno)));
  }
  platform::DesktopShortcut shortcut;
  shortcut.fileName = "Velmo.desktop";
  shortcut.name = "Velmo";
  shortcut.comment = "Launch Velmo";
  shortcut.target = target;
  shortcut.workDir = baseFolder;
  const std::string icon = base::JoinPath(baseFolder, "web/static/favicon.png");
  // The icon is optional: without the file the field stays unset and the shortcut is still made.
  if (::stat(icon.c_str(), &st) == 0) shortcut.icon = icon;
  return platform::CreateDesktopShortcut(shortcut);
}

}  // namespace velmo::launcher
