/*
 * Tries candidate files in order, passing over unopenable or empty ones, and carries one error
 * along in case none yields a value.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/machine_id.h"

namespace velmo::platform {

base::Result<std::string> readMachineGuidFrom(const std::vector<std::string>& files) {
  std::optional<base::Error> first_error;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      if (!first_error) first_error = base::Error("open " + path + ": " + std::strerror(errno));
      continue;
    }
    std::stringstream content;
    content << in.rdbuf();
    std::string value = content.str();
    // A file holding just "\n" becomes empty here, so the next one is tried.
    if (value.ends_with('\n')) value.pop_back();
    if (!value.empty()) return value;
    // Overwrites an earlier open error: missing then empty gives this message, two missing files
    // the first open failure.
    first_error = base::Error("MachineGuid not found");
  }
  // Still unset only when the list was empty.
  if (!first_error) first_error = base::Error("MachineGuid not found");
  return std::unexpected(*first_error);
}

base::Result<std::string> readMachineGuid() {
  return readMachineGuidFrom({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

}  // namespace velmo::platform
