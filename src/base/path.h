// Lexical path handling with '/' as separator; nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace velmo::base {

// The shortest equivalent path: repeated slashes collapsed, "." elements dropped, each ".."
// removing the element before it ("/.." stays "/"), no trailing slash; "" gives ".".
std::string CleanPath(std::string_view path);
// CleanPath(a + "/" + b); an empty a or b is left out.
std::string JoinPath(std::string_view a, std::string_view b);
bool IsAbsolutePath(std::string_view path);

}  // namespace velmo::base
