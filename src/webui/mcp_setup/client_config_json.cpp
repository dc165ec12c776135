#include "webui/mcp_setup/client_config_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace velmo::webui {

namespace {

using json = nlohmann::ordered_json;

// Settings files nest a few levels; this only keeps a hostile file from exhausting the stack
// of the recursive writer.
constexpr size_t kMaxDepth = 1000;

bool integerShaped(std::string_view lexeme) {
  return lexeme.find_first_of(".eE") == std::string_view::npos;
}

// The byte the reader stopped at, quoted for a message.
std::string quoteByte(unsigned char c) {
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\'':
      return "'\\''";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// Builds the document from the reader's events, like nlohmann's own builder, but keeps integers
// too large for 64 bits as their digits and refuses infinite numbers and deep nesting.
class ExactBuilder : public json::json_sax_t {
 public:
  ExactBuilder(std::string_view text, json& root) : text_(text), root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t& lexeme) override {
    if (integerShaped(lexeme)) {
      return put(json::binary(json::binary_t::container_type(lexeme.begin(), lexeme.end())));
    }
    return put(v);
  }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(std::move(v)); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex) override {
    if (ex.id == 406) {  // a number beyond the range of a double (an integer that long too)
      error_ = fmt::format("number {} is out of range", lastToken);
      return false;
    }
    if (position > text_.size() ||
        std::string_view(ex.what()).find("end of input") != std::string_view::npos) {
      error_ = "unexpected end of JSON input";
      return false;
    }
    // position counts the bytes read, the offending one included.
    const size_t at = position == 0 ? 0 : position - 1;
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = fmt::format("invalid character {} at line {}, column {}",
                         quoteByte(static_cast<unsigned char>(text_[at])), line, column);
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  json* place(json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[key_];  // a repeated key: the last one wins
    slot = std::move(value);
    return &slot;
  }
  bool put(json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(json&& container) {
    if (stack_.size() >= kMaxDepth) {
      return refuse(fmt::format("JSON nested deeper than {} levels", kMaxDepth));
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool refuse(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string_view text_;
  json& root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

// One code point of valid UTF-8 at the front of s: its length, or 0 when the bytes there are
// not a valid sequence (overlong forms and surrogates included).
size_t utf8Length(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t len = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      s.remove_prefix(1);
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        default:
          break;
      }
      // Markup characters are escaped so the file is safe to embed in a page or script.
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    char32_t cp = 0;
    const size_t len = utf8Length(s, cp);
    if (len == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
    } else {
      // JavaScript reads these two as line ends inside a string.
      if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(0, len));
      }
      s.remove_prefix(len);
    }
  }
  out += '"';
}

// The shortest text that reads back as the same double: plain digits from 1e-6 up to 1e21,
// an exponent outside.
void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double mag = std::fabs(v);
  const bool exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) end = buf;
  // "1e-07" reads back the same as the shorter "1e-7".
  if (exponent && end - buf >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    end[-2] = end[-1];
    --end;
  }
  out.append(buf, end);
}

void appendIndent(std::string& out, size_t depth) { out.append(depth * 2, ' '); }

void append(std::string& out, const json& v, size_t depth) {
  switch (v.type()) {
    case json::value_t::null:
      out += "null";
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case json::value_t::number_float:
      appendFloat(out, v.get<double>());
      break;
    case json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      break;
    case json::value_t::binary: {  // an integer kept as its digits
      const auto& digits = v.get_binary();
      out.append(digits.begin(), digits.end());
      break;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      size_t i = 0;
      for (const auto& item : v) {
        appendIndent(out, depth + 1);
        append(out, item, depth + 1);
        out += ++i < v.size() ? ",\n" : "\n";
      }
      appendIndent(out, depth);
      out += ']';
      break;
    }
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      size_t i = 0;
      for (const auto& [key, item] : v.items()) {  // in the file's order
        appendIndent(out, depth + 1);
        appendString(out, key);
        out += ": ";
        append(out, item, depth + 1);
        out += ++i < v.size() ? ",\n" : "\n";
      }
      appendIndent(out, depth);
      out += '}';
      break;
    }
    case json::value_t::discarded:
      out += "null";
      break;
  }
}

}  // namespace

base::Result<json> parseConfigJSON(std::string_view text) {
  json root;
  ExactBuilder builder(text, root);
  if (!json::sax_parse(text.begin(), text.end(), &builder)) {
    return base::Fail(builder.error().empty() ? "invalid JSON" : builder.error());
  }
  return root;
}

std::string encodeConfigJSON(const json& value) {
  std::string out;
  append(out, value, 0);
  return out;
}

bool hasJSONComments(std::string_view text) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      return true;
    }
  }
  return false;
}

}  // namespace velmo::webui
