// Finding a program the way a shell does: a name without a slash is looked up in the folders of
// PATH, in order; the first regular file there that we may execute wins.
#pragma once

#include <string>
#include <string_view>

namespace velmo::platform {

// The program's path; a name with a slash is returned as given when it is executable. The empty
// text when nothing is found.
std::string LookPath(std::string_view name);

}  // namespace velmo::platform
