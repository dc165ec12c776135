// Opening an address in the browser for the user. It is never waited for and its failure stops
// nothing: the log then names the address to open by hand.
#pragma once

#include <string>

namespace velmo::launcher {

void openBrowser(const std::string& url);

}  // namespace velmo::launcher
