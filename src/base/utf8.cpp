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

std::string_view Utf8Suffix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t start = s.size() - max_bytes;
  // Skip the tail of a character cut in two; as above, give up on text that is not UTF-8.
  for (int skipped = 0; skipped < 4 && start < s.size() && isContinuation(s[start]); ++skipped) {
    ++start;
  }
  if (start < s.size() && isContinuation(s[start])) start = s.size() - max_bytes;
  return s.substr(start);
}

std::string Utf8Cut(std::string_view s, size_t max_bytes, std::string_view suffix) {
  if (s.size() <= max_bytes) return std::string(s);
  std::string out(Utf8Prefix(s, max_bytes));
  out += suffix;
  return out;
}

}  // namespace velmo::base
