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
