/*
 * Builds one candidate path for each entry of PATH and gives back the first that passes
 * isExecutableFile; a name with a slash takes that same test without PATH.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/search_path.h"

namespace velmo::platform {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a program passes; access grants X_OK on folders too, hence
  // S_ISREG.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return isExecutableFile(path) ? path : "";
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    // For "/bin:" the second round starts at 5, the text's length, where substr still gives an
    // empty entry.
    std::string_view dir =
        dirs.substr(start, end == std::string_view::npos ? dirs.npos : end - start);
    // An empty entry stands for the working folder, as in a shell.
    std::string candidate =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
    if (end == std::string_view::npos) return "";
    start = end + 1;
  }
}

}  // namespace velmo::platform
