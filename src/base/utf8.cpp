#include "base/utf8.h"

namespace velmo::base {

namespace {
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string_view Utf8Prefix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  // At most three continuation bytes follow a lead byte; beyond that the text is not UTF-8 and
  // a plain byte cut is as good as any.
  for (int back = 0; back < 4 && end > 0 && isContinuation(s[end]); ++back) --end;
  if (isContinuation(s[end])) end = max_bytes;
  return s.substr(0, end);
}

std::string Utf8Cut(std::string_view s, size_t max_bytes, std::string_view suffix) {
  if (s.size() <= max_bytes) return std::string(s);
  std::string out(Utf8Prefix(s, max_bytes));
  out += suffix;
  return out;
}

}  // namespace velmo::base
