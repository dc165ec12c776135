/*
 * Checks cutting text to a byte limit without splitting a character, and replacing bytes that are
 * not valid UTF-8. Inputs are mostly written as byte escapes, so the exact bytes under test are
 * visible.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

using namespace velmo::base;

// The limit counts bytes. The last four bytes of two euro signs start with the tail of the first
// sign, so that byte is dropped and three remain.
TEST(Utf8Suffix, NeverStartsInsideACharacter) {
  struct Case {
    std::string text;
    size_t max;
    std::string suffix;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "bc"},
      {"\xC3\xA9z", 2, "z"},                            // é is two bytes
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // € is three
      {"x\xF0\x9F\x98\x80", 3, ""},                     // an emoji is four
      {"x\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8Suffix(c.text, c.max), c.suffix) << c.text << " / " << c.max;
  }
}

// Each bad byte gets its own U+FFFD, so a three-byte surrogate gives three. The literal "\x80" "a"
// is split because the a would otherwise be read as another hex digit.
TEST(ValidUtf8, ReplacesEachBadByteAndKeepsGoodText) {
  struct Case {
    std::string text;
    std::string valid;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"inv\xff\xfeutf.txt", "inv\xEF\xBF\xBD\xEF\xBF\xBDutf.txt"},
      {"x\xC3", "x\xEF\xBF\xBD"},                                                // cut at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\x80"
       "a",
       "\xEF\xBF\xBD"
       "a"},  // a stray continuation byte
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.text), c.valid) << c.text;
    // Replacement leaves valid text unchanged, so a row whose two strings are equal is also the
    // row where the check must say yes.
    EXPECT_EQ(IsValidUtf8(c.text), c.text == c.valid) << c.text;
    EXPECT_TRUE(IsValidUtf8(ValidUtf8(c.text))) << c.text;
  }
}
