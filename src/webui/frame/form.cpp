/*
 * Turns a request into a Form. parseForm picks the reader by media type: a URL-encoded body goes
 * through addPairs, multipart fields are copied as they are, and the query string then goes
 * through addPairs as well. That order matters, because a multimap keeps equal names in the order
 * of insertion and value() takes the first.
 */
#include "webui/frame/form.h"

#include <optional>

#include "base/hex.h"
#include "base/text.h"

namespace velmo::webui {

namespace {

// "+" is a blank; "%XX" a byte. Nothing on a broken escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // With "%41" at the end of s, i + 2 is the last index and still passes; "%4" fails here and
      // makes the whole text unreadable.
      const auto byte = i + 2 < s.size() ? base::HexDecode(s.substr(i + 1, 2)) : std::nullopt;
      if (!byte) return std::nullopt;
      out += static_cast<char>(byte->front());
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string Form::value(std::string_view name) const {
  // The earliest of equal names: the body's before the query string's.
  auto it = fields_.lower_bound(name);
  // lower_bound lands on the next greater name when this one is absent, hence the comparison.
  return it == fields_.end() || it->first != name ? std::string() : it->second;
}

std::string Form::trimmed(std::string_view name) const {
  return std::string(base::TrimSpace(value(name)));
}

bool Form::has(std::string_view name) const { return fields_.find(name) != fields_.end(); }

void Form::addPairs(std::string_view text) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto name = unescape(pair.substr(0, eq));
    // A pair without "=" is a field with an empty value: "a&b=1" gives a as "" and b as "1".
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) {
      // The first error is kept, and the loop goes on with the next pair.
      if (!error_) error_ = base::Error("invalid URL escape in form data");
      continue;
    }
    fields_.emplace(std::move(*name), std::move(*value));
  }
}

std::string mediaType(const http::Request& req) {
  const std::string type = req.get_header_value("Content-Type");
  return base::ToLowerASCII(base::TrimSpace(std::string_view(type).substr(0, type.find(';'))));
}

Form parseForm(const http::Request& req) {
  Form form;
  const std::string type = mediaType(req);
  if (type == "application/x-www-form-urlencoded") {
    form.addPairs(req.body);
  } else if (type == "multipart/form-data") {
    // The server has already split the parts; uploaded files are no form fields.
    for (const auto& [name, part] : req.files) {
      if (part.filename.empty()) form.fields_.emplace(name, part.content);
    }
  }
  if (const size_t query = req.target.find('?'); query != std::string::npos) {
    form.addPairs(std::string_view(req.target).substr(query + 1));
  }
  return form;
}

}  // namespace velmo::webui
