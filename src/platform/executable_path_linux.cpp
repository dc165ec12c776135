#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/executable_path.h"

namespace velmo::platform {

base::Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);  // possibly cut: try again with room to spare
  }
}

}  // namespace velmo::platform
