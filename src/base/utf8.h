// Byte-bounded cuts of UTF-8 text that never split a character: lengths are counted in bytes
// (as the console's limits are), and a cut backs off to the start of the character it would
// otherwise break.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo::base {

// The longest prefix of s of at most max_bytes bytes that ends on a character boundary.
std::string_view Utf8Prefix(std::string_view s, size_t max_bytes);

// The longest suffix of s of at most max_bytes bytes that starts on a character boundary.
std::string_view Utf8Suffix(std::string_view s, size_t max_bytes);

// s when it fits in max_bytes; otherwise its Utf8Prefix of max_bytes followed by suffix.
std::string Utf8Cut(std::string_view s, size_t max_bytes, std::string_view suffix = "");

// s with every byte that is not part of a well-formed UTF-8 character (stray continuation
// bytes, overlong forms, surrogates, code points above U+10FFFF, cut sequences) replaced by
// U+FFFD, one per byte; s itself when it is valid.
std::string ValidUtf8(std::string_view s);

// Whether s is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace velmo::base
