/*
 * Turns an integer into decimal text, with commas set after a first group of one to three digits.
 */
#include "webui/frame/format.h"

namespace velmo::webui::views {

std::string formatWithCommas(int64_t n) {
  // The magnitude as unsigned, so the smallest int64 has one too.
  const bool negative = n < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const std::string digits = std::to_string(magnitude);
  std::string out = negative ? "-" : "";
  if (digits.size() + out.size() < 4) return out + digits;
  // 1234567 has 7 digits, so first is 1 and the loop adds "234" and "567"; for 123456 the
  // remainder 0 becomes a full group of 3.
  size_t first = digits.size() % 3;
  if (first == 0) first = 3;
  out += digits.substr(0, first);
  for (size_t i = first; i < digits.size(); i += 3) {
    out += ',';
    out += digits.substr(i, 3);
  }
  return out;
}

std::string formatNumber(int64_t n) {
  if (n >= 0 && n < 1000) return std::to_string(n);
  return formatWithCommas(n);
}

}  // namespace velmo::webui::views
