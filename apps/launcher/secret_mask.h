// Environment entries as the launcher log shows them: the value of a setting whose name holds
// KEY, TOKEN, SECRET or PASSWORD (in any letter case) is masked, since the log is shown on the
// launcher page and copied into bug reports.
#pragma once

#include <string>

namespace velmo::launcher {

// "NAME=value" with a secret value as "NAME=****"; everything else unchanged.
std::string maskSecretEntry(const std::string& entry);

}  // namespace velmo::launcher
