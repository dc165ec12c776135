/*
 * Serializes JSON values to compact text and rewrites the characters that matter to HTML and
 * scripts as escapes. writeJSON runs its body through safeJSON, so both entry points give the same
 * escaping.
 */
#include "webui/documents/json_reply.h"

namespace velmo::webui {

std::string safeJSON(const nlohmann::json& value) {
  // Non-ASCII text stays raw UTF-8 here (the false argument), so the loop below has to look for
  // bytes, not for escapes. The replace handler keeps dump from throwing on invalid UTF-8.
  const std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // Outside strings JSON never holds these characters, so a plain replacement is exact.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
               static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void writeJSON(http::Response& res, int status, const nlohmann::json& value, bool trailingNewline) {
  res.status = status;
  res.body = safeJSON(value);
  if (trailingNewline) res.body += '\n';
  res.set_header("Content-Type", "application/json");
}

}  // namespace velmo::webui
