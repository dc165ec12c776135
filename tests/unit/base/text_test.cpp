#include "base/text.h"

#include <gtest/gtest.h>

namespace velmo::base {
namespace {

TEST(ToLowerASCII, OnlyASCIILettersChange) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"Application/JSON; Charset=UTF-8", "application/json; charset=utf-8"},
      {"@[`{AZaz09", "@[`{azaz09"},                // the neighbours of the letter ranges stay
      {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // "ÉTé": bytes of other characters stay
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLowerASCII(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace velmo::base

namespace velmo::base {
namespace {

// Names that would act on a terminal or a reader instead of showing: each comes out as escapes
// that show what is there, and nothing else of the text changes.
TEST(ShowControls, ControlsAndBidiMarksAreEscapedAndTheRestStays) {
  struct Case {
    const char* name;
    std::string in;
    std::string name_form;   // keepLines off: a name
    std::string lines_form;  // keepLines on: a text laid out in lines
  };
  const Case cases[] = {
      {"plain", "report 2024 – Überblick.md", "report 2024 – Überblick.md",
       "report 2024 – Überblick.md"},
      {"line feed and tab", "a\nb\tc", "a\\nb\\tc", "a\nb\tc"},
      {"carriage return", "fake\r1. other.md", "fake\\r1. other.md", "fake\\r1. other.md"},
      {"terminal escape", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"NUL, DEL and a C1 control", std::string("a\0b\x7f", 4) + "\xc2\x85" + "c",
       "a\\x00b\\x7f\\x85c", "a\\x00b\\x7f\\x85c"},
      {"right-to-left override", "invoice\u202egpj.md", "invoice\\u202egpj.md",
       "invoice\\u202egpj.md"},
      {"isolates and marks", "\u2066x\u2069\u200e\u200f\u061c",
       "\\u2066x\\u2069\\u200e\\u200f\\u061c", "\\u2066x\\u2069\\u200e\\u200f\\u061c"},
      {"line separators", "a\u2028b\u2029", "a\\u2028b\\u2029", "a\\u2028b\\u2029"},
      // Neighbours of the escaped ranges show as themselves.
      {"neighbours", "\u2010\u2030\u2065\u206a\u00a0", "\u2010\u2030\u2065\u206a\u00a0",
       "\u2010\u2030\u2065\u206a\u00a0"},
      {"invalid UTF-8 and a cut sequence", "a\xff\xe2\x80", "a\xff\xe2\x80", "a\xff\xe2\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShowControls(c.in), c.name_form);
    EXPECT_EQ(ShowControls(c.in, true), c.lines_form);
  }
}

}  // namespace
}  // namespace velmo::base
