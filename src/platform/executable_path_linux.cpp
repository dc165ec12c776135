#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/executable_path.h"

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
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      return ProgramPathFromLink(std::string(buf.data(), static_cast<size_t>(n)));
    }
    buf.resize(buf.size() * 2);  // possibly cut: try again with room to spare
  }
}

}  // namespace velmo::platform
