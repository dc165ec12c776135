// Small text helpers shared by components: white-space trimming, splitting at a separator,
// ASCII lower case, quoting for messages and control characters made visible.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::base {

// Without the blanks, tabs, line breaks, carriage returns, vertical tabs and form feeds at
// either end.
std::string_view TrimSpace(std::string_view text);

// The pieces between separators: n separators give n + 1 pieces (empty ones included).
std::vector<std::string> Split(std::string_view text, char separator);

// The text with the ASCII letters A-Z lower-cased; every other byte stays as it is.
std::string ToLowerASCII(std::string_view text);

// The text in double quotes, with backslash, quote and control characters escapes ("\n", "\t",
// "\x1b"), so an empty or odd value stays visible in a log line. Bytes from 0x80 stay as they are.
std::string Quote(std::string_view text);

// The text with the characters that would act instead of showing written as escapes: C0 and
// C1 controls and DEL ("\n", "\r", "\t", "\x1b", "\x85"), the line and paragraph separators and
// the bidirectional controls ("\u202e", "\u2066"), so a name from outside cannot end a line,
// send a terminal sequence or show its letters in another order. With keepLines, line feeds
// and tabs stay (a text laid out in lines, whose names were escaped where they were put in).
// Everything else, invalid UTF-8 included, is left as it is.
std::string ShowControls(std::string_view text, bool keepLines = false);

}  // namespace velmo::base
