// Escaping text for HTML: the five characters that can end an element's text or a quoted
// attribute value ("&<>\"'") become entities, everything else stays. The result is safe as
// element text and inside a single- or double-quoted attribute.
#pragma once

#include <string>
#include <string_view>

namespace velmo::base {

void AppendEscapedHTML(std::string& out, std::string_view text);
std::string EscapeHTML(std::string_view text);

}  // namespace velmo::base
