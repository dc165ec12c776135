/*
 * Covers the readers that turn one environment variable into text, a whole number, a duration or a
 * flag. They trim the value first and treat a blank one as unset, which gives the caller's
 * default. They differ in what a malformed value does: the strict number reader returns an error,
 * the others fall back or decide for themselves. The tests share one variable name, so each sets
 * or unsets it before reading.
 */
#include "config/env.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

using namespace std::chrono_literals;
using namespace velmo::config;
using velmo::testing::ScopedEnv;

namespace {
constexpr const char* kVar = "VELMO_TEST_READER";
}

TEST(EnvReaders, TextIsTrimmedAndBlankCountsAsUnset) {
  ScopedEnv env;
  env.Unset(kVar);
  // The two-argument getenv is the project's reader, not the C library function, which takes just
  // a name.
  EXPECT_EQ(getenv(kVar, "dflt"), "dflt");
  for (const char* blank : {"", "   ", "\t\n"}) {
    env.Set(kVar, blank);
    EXPECT_EQ(getenv(kVar, "dflt"), "dflt") << '"' << blank << '"';
  }
  env.Set(kVar, "  two words \t");
  EXPECT_EQ(getenv(kVar, "dflt"), "two words");
}

// Unset and blank are not errors, even for the strict reader: both give 7. One past the 64-bit
// maximum is an error there and 7 in the lenient reader, not a value clamped to the maximum.
TEST(EnvReaders, WholeNumbers) {
  const struct {
    const char* value;              // nullptr: unset
    std::optional<int64_t> strict;  // nullopt: a parse error
    int64_t fallback;
  } cases[] = {
      {nullptr, 7, 7},
      {" ", 7, 7},
      {"42", 42, 42},
      {" -3 ", -3, -3},
      {"+5", 5, 5},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", std::nullopt, 7},
      {"word", std::nullopt, 7},
      {"1.5", std::nullopt, 7},
      {"12abc", std::nullopt, 7},
      {"-", std::nullopt, 7},
      {"0x10", std::nullopt, 7},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.value) {
      env.Set(kVar, c.value);
    } else {
      env.Unset(kVar);
    }
    auto strict = getenvInt(kVar, 7);
    EXPECT_EQ(strict.has_value(), c.strict.has_value()) << (c.value ? c.value : "unset");
    // Both sides must hold a value before they are dereferenced; a mismatch has already been
    // reported by the line above.
    if (strict && c.strict) EXPECT_EQ(*strict, *c.strict);
    EXPECT_EQ(getenvIntFallback(kVar, 7), c.fallback) << (c.value ? c.value : "unset");
  }
  // The message quotes the input and tells bad syntax from a number that is too large.
  EXPECT_EQ(ParseWholeNumber("word").error().what(), "parsing \"word\": invalid syntax");
  EXPECT_EQ(ParseWholeNumber("99999999999999999999").error().what(),
            "parsing \"99999999999999999999\": value out of range");
}

// The default is 30s so that "45" shows the difference: it gives 30s, not 45 seconds. Zero is the
// one number here that needs no unit, and a negative duration passes through.
TEST(EnvReaders, DurationsNeedTheirUnit) {
  const struct {
    const char* value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"45", 30s}, {"45s", 45s}, {" 1.5h ", 90min}, {"2h45m", 2h + 45min},
      {"0", 0s},   {"", 30s},    {"soon", 30s},     {"-1s", -1s},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set(kVar, c.value);
    EXPECT_EQ(getenvDuration(kVar, 30s), c.want) << c.value;
  }
}

// The default matters just for blank values. An unknown word such as "enabled" is false even when
// the default is true.
TEST(EnvReaders, Flags) {
  const struct {
    const char* value;
    bool want_with_true_default;
    bool want_with_false_default;
  } cases[] = {
      {"1", true, true},         {"true", true, true},  {"TRUE", true, true}, {" Yes ", true, true},
      {"on", true, true},        {"off", false, false}, {"no", false, false}, {"0", false, false},
      {"enabled", false, false}, {"", true, false},     {"  ", true, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set(kVar, c.value);
    EXPECT_EQ(getenvBool(kVar, true), c.want_with_true_default) << c.value;
    EXPECT_EQ(getenvBool(kVar, false), c.want_with_false_default) << c.value;
  }
}
