// The machine identifier: the text that names this installation of the operating system and
// changes when the system is reinstalled. On Windows it is the MachineGuid registry value; on
// Linux the content of /etc/machine-id (else /var/lib/dbus/machine-id) without its line end.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::platform {

// The identifier exactly as kept (case and content unchanged). Errors: "MachineGuid not found"
// for an empty value; a read error of the source otherwise.
base::Result<std::string> readMachineGuid();

// The same from the first readable, non-empty file of the list; one "\n" at the end of the
// file is the line end and is not part of the value.
base::Result<std::string> readMachineGuidFrom(const std::vector<std::string>& files);

}  // namespace velmo::platform
