// Words for a command line that a user pastes into a POSIX shell: a word made only of plain
// characters is left as it is; any other is put in single quotes, so that blanks, "$(...)",
// globs, "~" and backslashes reach the program literally.
#pragma once

#include <string>
#include <string_view>

namespace velmo::base {

std::string ShellQuote(std::string_view word);

}  // namespace velmo::base
