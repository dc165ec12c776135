#include <unistd.h>

#include <string_view>

#include "platform/executable_path.h"
#include "platform/files.h"

namespace velmo::platform {

std::string ProgramPathFromLink(std::string link) {
  // A rebuild or an update replaces the file under a running program; the new program at the
  // same path is the one to name (in a shown command, or to find the installation).
  constexpr std::string_view kReplaced = " (deleted)";
  if (link.ends_with(kReplaced)) {
    std::string current = link.substr(0, link.size() - kReplaced.size());
    if (::access(current.c_str(), X_OK) == 0) return current;
  }
  return link;
}

base::Result<std::string> ExecutablePath() {
  auto link = ReadLink("/proc/self/exe");
  if (!link) return std::unexpected(link.error());
  return ProgramPathFromLink(std::move(*link));
}

}  // namespace velmo::platform
