#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/desktop_shortcut.h"
#include "platform/files.h"

namespace velmo::platform {

namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string homeFolder() { return env("HOME"); }

// The general escapes of a Desktop Entry string value.
std::string escapeValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One Exec argument: double-quoted with ", `, $ and \ escaped inside the quotes, % doubled so
// it is no field code, then the general escapes of the value on top.
std::string execArgument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escapeValue(quoted);
}

// XDG_DESKTOP_DIR from user-dirs.dirs: "$HOME/Desktop" or an absolute path, in double quotes.
std::string configuredDesktopFolder() {
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') config = homeFolder() + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value = line.substr(start + kKey.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) value = homeFolder() + value.substr(5);
    return value;
  }
  return "";
}

// The path without trailing slashes (the root stays "/").
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// Left alone when it already is this entry; otherwise replaced whole, so a reader never sees
// half an entry.
base::Status writeEntry(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0755) {
    if (auto current = ReadFileIfExists(path); current && *current == text) return {};
  }
  return ReplaceFile(path, text, 0755);
}

}  // namespace

std::string DesktopEntryText(const DesktopShortcut& s) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + escapeValue(s.name) + "\n";
  text += "Comment=" + escapeValue(s.comment) + "\n";
  text += "Exec=" + execArgument(s.target) + "\n";
  text += "Path=" + escapeValue(s.workDir) + "\n";
  if (!s.icon.empty()) text += "Icon=" + escapeValue(s.icon) + "\n";
  text += "Terminal=false\nCategories=Utility;\n";
  return text;
}

std::vector<std::string> DesktopShortcutFolders() {
  std::vector<std::string> folders;
  std::string data = env("XDG_DATA_HOME");
  // The base directory specification ignores relative values.
  if (data.empty() || data.front() != '/') data = homeFolder() + "/.local/share";
  folders.push_back(data + "/applications");

  std::string desktop = configuredDesktopFolder();
  // A desktop folder set to the home folder means the user has no desktop folder.
  if (!desktop.empty() &&
      withoutTrailingSlash(fs::path(desktop).lexically_normal().string()) ==
          withoutTrailingSlash(fs::path(homeFolder()).lexically_normal().string()))
    return folders;
  if (desktop.empty()) desktop = homeFolder() + "/Desktop";
  if (isFolder(desktop)) folders.push_back(desktop);
  return folders;
}

base::Status CreateDesktopShortcut(const DesktopShortcut& shortcut) {
  if (homeFolder().empty()) return base::Fail("HOME is not set");
  return CreateDesktopShortcutIn(shortcut, DesktopShortcutFolders());
}

base::Status CreateDesktopShortcutIn(const DesktopShortcut& shortcut,
                                     const std::vector<std::string>& folders) {
  const std::string text = DesktopEntryText(shortcut);
  base::Status first;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    base::Status written = ec ? base::Fail(fmt::format("create {}: {}", folder, ec.message()))
                              : writeEntry(folder + "/" + shortcut.fileName, text);
    if (!written && first) first = written;
  }
  return first;
}

}  // namespace velmo::platform
