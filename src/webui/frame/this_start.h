// The value that marks every console answer of this start of the server: random, made once per
// process, so no other program (nor an earlier or later start) can send it. A page keeps the
// value it was served with and swaps in only answers that carry the same one.
#pragma once

#include <string>
#include <string_view>

namespace velmo::webui {

// The response header that carries the value.
inline constexpr std::string_view kStartHeader = "X-Velmo-Start";

// 32 lower-case hexadecimal digits; the same for the life of the process.
const std::string& ThisStart();

}  // namespace velmo::webui
