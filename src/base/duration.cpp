/*
 * Reads and writes durations as an unsigned magnitude with the sign kept apart, so that the most
 * negative int64 value can be handled too. ParseDuration adds up number-and-unit terms from left
 * to right and accepts units in any order, even repeated. FormatDuration fills a buffer from its
 * end backwards, smallest unit first, because division yields the low digits first.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace velmo::base {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, 0 for an unknown unit.
uint64_t UnitScale(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" /* µ micro sign */ || unit == "\xCE\xBCs" /* μ mu */)
    return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// Writes the fraction digits of v / 10^precision into the tail of buf (ending at end), dropping
// trailing zeros, and gives the new start and v / 10^precision.
char* WriteFraction(char* end, uint64_t& v, int precision) {
  char* w = end;
  bool printed = false;
  for (int i = 0; i < precision; ++i) {
    uint64_t digit = v % 10;
    // Zeros are dropped only until the first nonzero digit from the right: 1050 with precision 3
    // becomes ".05" and leaves v at 1.
    printed = printed || digit != 0;
    if (printed) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (printed) *--w = '.';
  return w;
}

char* WriteInt(char* end, uint64_t v) {
  char* w = end;
  // The body runs at least once, so zero still gives a digit, as "2h0m0s" needs.
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::nullopt;

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, so that whole * 10 + 9 cannot wrap around 2^64.
      if (whole > kMaxMagnitude / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return std::nullopt;
    }
    bool has_whole = i > 0;
    s.remove_prefix(i);

    // Fraction digits beyond what fits are read but no longer add precision.
    uint64_t fraction = 0;
    double fraction_scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflowed = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflowed) continue;
        if (fraction > (std::numeric_limits<int64_t>::max() - 9) / 10) {
          overflowed = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<uint64_t>(s[j] - '0');
        // Grows only with digits that were added to fraction, so the ratio of the two stays right
        // when later digits are skipped.
        fraction_scale *= 10;
      }
      has_fraction = j > 0;
      s.remove_prefix(j);
    }
    if (!has_whole && !has_fraction) return std::nullopt;

    // A unit runs up to the next digit or dot, so "1h30m" splits after "h". A space or an inner
    // sign becomes part of the unit and is refused as unknown.
    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) return std::nullopt;  // a number needs its unit
    uint64_t scale = UnitScale(s.substr(0, unit_len));
    if (scale == 0) return std::nullopt;
    s.remove_prefix(unit_len);

    // Dividing the limit tests the product without computing it, as whole * scale could wrap.
    if (whole > kMaxMagnitude / scale) return std::nullopt;
    uint64_t value = whole * scale;
    if (fraction > 0) {
      // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12 to 3.6e12. The cast drops what is below a
      // nanosecond, so "0.5ns" gives 0.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(scale) / fraction_scale));
      if (value > kMaxMagnitude) return std::nullopt;
    }
    total += value;
    if (total > kMaxMagnitude) return std::nullopt;
  }
  if (negative) {
    // -2^63 is representable; anything smaller was refused above.
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  }
  // A magnitude of exactly 2^63 fits only with a minus sign.
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  int64_t d = duration.count();
  if (d == 0) return "0s";
  bool negative = d < 0;
  // Negated as unsigned, because -d would overflow for the smallest int64.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);

  // The longest text, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[40];
  char* const end = buf + sizeof(buf);
  char* w = end;

  if (u < 1'000'000'000) {
    // Below one second: one unit with a fraction.
    int precision;
    const char* unit;
    if (u < 1'000) {
      precision = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      precision = 3;
      unit = "\xC2\xB5s";
    } else {
      precision = 6;
      unit = "ms";
    }
    std::string_view unit_text(unit);
    w -= unit_text.size();
    unit_text.copy(w, unit_text.size());
    w = WriteFraction(w, u, precision);
    w = WriteInt(w, u);
  } else {
    *--w = 's';
    // Leaves whole seconds in u, which are then split by 60 twice. For 7200 s that gives 0
    // seconds, 0 minutes and 2 hours, and the zeros are written because a larger unit follows.
    w = WriteFraction(w, u, 9);
    w = WriteInt(w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = WriteInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = WriteInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

}  // namespace velmo::base
