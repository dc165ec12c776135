#include "platform/user_config_dir.h"

#include <cstdlib>
#include <string_view>

namespace velmo::platform {

namespace {

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

std::optional<std::string> UserConfigDir() {
  if (auto appData = env("APPDATA"); !appData.empty()) return std::string(appData);
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
  if (auto xdg = env("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') {
    return std::string(xdg);
  }
  if (auto home = env("HOME"); !home.empty()) {
    std::string dir(home);
    if (dir.back() != '/') dir += '/';
    return dir + ".config";
  }
  return std::nullopt;
}

}  // namespace velmo::platform
