/*
 * Turns environment variables into typed settings. Each reader goes through Lookup, which trims
 * the value and makes unset and blank look the same, and then parses what is left. They differ in
 * how they treat a bad value: getenvInt reports it, getenvIntFallback and getenvDuration replace
 * it with the default, and getenvBool takes it as false. The values are read afresh at each call,
 * so a change to the environment shows at the next one.
 */
#include "config/env.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <limits>

#include "base/duration.h"

namespace velmo::config {

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  size_t start = s.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kBlank);
  return s.substr(start, end - start + 1);
}

// The trimmed value, or empty when unset.
std::string Lookup(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(Trim(value)) : std::string();
}

}  // namespace

// Takes the whole text or fails: blanks, a lone sign and trailing letters are all invalid syntax.
// Callers trim first.
base::Result<int64_t> ParseWholeNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return base::Fail(fmt::format("parsing \"{}\": invalid syntax", text));
  // Accumulate negatively so that the smallest value fits.
  int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Fail(fmt::format("parsing \"{}\": invalid syntax", text));
    int digit = c - '0';
    // Division truncates toward zero, so this is the exact limit for value * 10 - digit. At value
    // -922337203685477580, the digit 8 still fits and gives the minimum, while 9 overflows.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) overflow = true;
    // After an overflow the loop goes on without accumulating, so a later bad character is still
    // reported as invalid syntax rather than out of range.
    if (!overflow) value = value * 10 - digit;
  }
  // The minimum has no positive counterpart, so it is accepted only with a minus sign; negating it
  // below would overflow.
  if (overflow || (!negative && value == std::numeric_limits<int64_t>::min())) {
    return base::Fail(fmt::format("parsing \"{}\": value out of range", text));
  }
  return negative ? value : -value;
}

std::string getenv(std::string_view name, std::string_view def) {
  std::string value = Lookup(name);
  return value.empty() ? std::string(def) : value;
}

base::Result<int64_t> getenvInt(std::string_view name, int64_t def) {
  std::string value = Lookup(name);
  if (value.empty()) return def;
  return ParseWholeNumber(value);
}

int64_t getenvIntFallback(std::string_view name, int64_t def) {
  return getenvInt(name, def).value_or(def);
}

std::chrono::nanoseconds getenvDuration(std::string_view name, std::chrono::nanoseconds def) {
  std::string value = Lookup(name);
  if (value.empty()) return def;
  return base::ParseDuration(value).value_or(def);
}

bool getenvBool(std::string_view name, bool def) {
  std::string value = Lookup(name);
  if (value.empty()) return def;
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A set but unknown word such as "enabled" gives false even when def is true.
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

}  // namespace velmo::config
