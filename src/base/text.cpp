/*
 * Cleans, splits and escapes text byte by byte, without regard to the locale. The helpers keep no
 * state; ShowControls is the one that works in two parts, asking controlAt at each position
 * whether an escape is due and how many bytes it replaces. TrimSpace returns a view into its
 * argument, so the caller's text must outlive the result, while the other public helpers build new
 * strings.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <utility>

namespace velmo::base {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    size_t at = text.find(separator);
    // When no separator is left, at is npos and substr takes all that remains. So "a,,b" gives
    // "a", "", "b", and an empty text gives one empty piece.
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed and
        // would count as below 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

namespace {

// The code point of a control that ShowControls escapes, starting at text[i], and its length
// in bytes; 0 bytes when none starts there.
std::pair<char32_t, size_t> controlAt(std::string_view text, size_t i) {
  // Positions past the end read as 0, which is no continuation byte, so a sequence cut off by the
  // end never matches.
  const auto byte = [&](size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  const unsigned char c = byte(0);
  if (c < 0x20 || c == 0x7f) return {c, 1};
  if (c == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return {byte(1), 2};
  if (c == 0xD8 && byte(1) == 0x9C) return {0x061C, 2};
  if (c != 0xE2 || (byte(2) & 0xC0) != 0x80) return {0, 0};
  // E2 80 AE gives 0x2000 | 0 | 0x2E = U+202E. The mask drops the second byte's top bits, so E2 40
  // AE gives the same number; the range test on byte(1) below rejects it.
  const char32_t cp = 0x2000 | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  const bool shown = (cp >= 0x200E && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
                     (cp >= 0x2066 && cp <= 0x2069);
  if (byte(1) >= 0x80 && byte(1) <= 0x81 && shown) return {cp, 3};
  return {0, 0};
}

}  // namespace

std::string ShowControls(std::string_view text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [cp, length] = controlAt(text, i);
    // Other multi-byte characters pass through one byte a turn; their continuation bytes match no
    // case in controlAt.
    if (length == 0 || (keepLines && (cp == '\n' || cp == '\t'))) {
      out += text[i++];
      continue;
    }
    i += length;
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x100) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
  }
  return out;
}

}  // namespace velmo::base
