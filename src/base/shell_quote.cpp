/*
 * Wraps a word in single quotes unless each byte is on a short list of plain ones: it's becomes
 * 'it'\''s'.
 */
#include "base/shell_quote.h"

#include <algorithm>

namespace velmo::base {

namespace {

bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-./:@%+,").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string ShellQuote(std::string_view word) {
  // all_of is true for an empty range, so the empty test is what makes "" come out as ''.
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";  // close, an escaped quote, reopen
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace velmo::base
