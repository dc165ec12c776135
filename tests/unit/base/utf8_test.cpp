#include <gtest/gtest.h>

#include "base/utf8.h"

using namespace velmo::base;

TEST(Utf8Suffix, NeverStartsInsideACharacter) {
  struct Case {
    std::string text;
    size_t max;
    std::string suffix;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "bc"},
      {"\xC3\xA9z", 2, "z"},                           // é is two bytes
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // € is three
      {"x\xF0\x9F\x98\x80", 3, ""},                     // an emoji is four
      {"x\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8Suffix(c.text, c.max), c.suffix) << c.text << " / " << c.max;
  }
}
