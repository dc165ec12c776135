/*
 * Does the escaping and the template filling behind Html. For each value, put() calls
 * writeUpToHole, which copies markup to the next hole, and then value(), which appends the value;
 * one last writeUpToHole copies the tail. All of it goes to out_, so the pieces appear in the
 * order they are written, nested fragments included.
 */
#include "webui/frame/html.h"

#include <cstdio>

#include "base/html_escape.h"
#include "base/text.h"

namespace velmo::webui::views {

std::string EscapeHTML(std::string_view text) { return base::EscapeHTML(text); }

std::string EscapeJS(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  char buf[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 (E2 80 A8/A9) end a line inside older script parsers.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '`':
        out += "\\`";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '$':
        // Keeps "${" from opening an interpolation when the text stands in a backtick string.
        out += "\\u0024";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof(buf), "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string URLEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      // One escape per byte, high half first: "/" is 0x2F and becomes "%2F".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void Html::writeUpToHole(std::string_view& rest) {
  size_t i = 0;
  for (;;) {
    const size_t brace = rest.find('{', i);
    if (brace == std::string_view::npos) {
      out_.append(rest.substr(i));
      rest = {};
      return;
    }
    out_.append(rest.substr(i, brace - i));
    // The four-character form is tested first, since its second brace would otherwise be read as a
    // hole; the rule has to match countHoles, which checked the number at compile time.
    if (rest.compare(brace, 4, "{{}}") == 0) {
      out_ += "{}";
      i = brace + 4;
    } else if (rest.compare(brace, 2, "{}") == 0) {
      rest.remove_prefix(brace + 2);
      return;
    } else {
      out_ += '{';
      i = brace + 1;
    }
  }
}

void Html::appendEscaped(std::string_view s) { base::AppendEscapedHTML(out_, s); }

// The browser undoes the HTML escapes first and the script parser the others, so they are put on
// in the reverse order.
void Html::value(const Js& js) { base::AppendEscapedHTML(out_, EscapeJS(js.text)); }

void Html::value(const Name& name) { base::AppendEscapedHTML(out_, base::ShowControls(name.text)); }

}  // namespace velmo::webui::views
