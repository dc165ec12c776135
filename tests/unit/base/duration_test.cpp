/*
 * Pins the text form of durations in both directions with tables of literal cases: text to
 * nanoseconds, text that must be refused, nanoseconds to text, and a round trip through both
 * functions. Parsing gives an optional, so a refusal is an empty result and cannot be mistaken for
 * a zero duration.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

using namespace std::chrono_literals;
using velmo::base::FormatDuration;
using velmo::base::ParseDuration;

// The last two rows are the ends of the 64-bit range. The minus sign has to count in the range
// check: 9223372036854775808 is accepted with it and refused without it in the next test.
TEST(ParseDuration, AcceptsSignsPairsFractionsAndEveryUnit) {
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"45s", 45s},
      {"1.5h", 90min},
      {"2h45m", 2h + 45min},
      {"-1m30s", -(1min + 30s)},
      {"+5s", 5s},
      {"250ms", 250ms},
      {"7ns", 7ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},  // micro sign
      {"3\xCE\xBCs", 3us},  // Greek mu
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"1.0000000001s", 1s},  // precision below a nanosecond is cut
      {"9223372036854775807ns", std::chrono::nanoseconds::max()},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// A sign may stand only at the front, so "1h-5m" fails. 2562048h fits as a count of hours but not
// as nanoseconds, since the greatest duration is a little under 2562047h48m.
TEST(ParseDuration, RefusesMissingUnitsUnknownUnitsAndOverflow) {
  for (const char* text :
       {"", "45", "-", "+", "s", ".s", "1.5", "1x", "1S", "1hh", "1 s", " 1s", "1s ", "1h-5m",
        "1..5s", "--1s", "9223372036854775808ns", "2562048h", "99999999999999999999s"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << '"' << text << '"';
  }
}

// Once hours appear, zero minutes and seconds are written too: 2h gives "2h0m0s". Below a second
// the unit shrinks instead, so 250ms is not "0.25s". The least value has no positive counterpart
// in 64 bits, yet its last digit must still be 8.
TEST(FormatDuration, WritesTheShortestUsualForm) {
  const struct {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1min + 5s, "1m5s"},
      {2h, "2h0m0s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {999ns, "999ns"},
      {-3s, "-3s"},
      {45s, "45s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

TEST(FormatDuration, ReadsBackAsTheSameValue) {
  for (std::chrono::nanoseconds d : std::initializer_list<std::chrono::nanoseconds>{
           1ns, 1234567ns, 61s + 250ms, -(3h + 2min + 1s), 100h})
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d) << FormatDuration(d);
}
