/*
 * Makes one pass over the input, copying unescaped runs whole and putting entities between them,
 * so the "&" of an inserted entity is not escaped again.
 */
#include "base/html_escape.h"

namespace velmo::base {

void AppendEscapedHTML(std::string& out, std::string_view text) {
  size_t done = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&#34;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        continue;
    }
    out.append(text.substr(done, i - done));
    out += entity;
    // For "a<b", "a" and "&lt;" are out and done is 2; the append after the loop adds "b".
    done = i + 1;
  }
  out.append(text.substr(done));
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedHTML(out, text);
  return out;
}

}  // namespace velmo::base
