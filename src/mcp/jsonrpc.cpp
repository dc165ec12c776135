#include "mcp/jsonrpc.h"

#include <array>
#include <utility>

#include "base/bounded_json.h"

namespace velmo::mcp {
namespace {

using json = nlohmann::json;

// Builds the document through the shared bounded builder and, on the side, keeps the raw
// text of a top-level floating-point "id": converting it to a double and back could change it.
class IdKeepingSax : public base::BoundedJsonBuilder {
 public:
  using BoundedJsonBuilder::BoundedJsonBuilder;

  bool null() { return Value(), BoundedJsonBuilder::null(); }
  bool boolean(bool v) { return Value(), BoundedJsonBuilder::boolean(v); }
  bool number_integer(json::number_integer_t v) {
    return Value(), BoundedJsonBuilder::number_integer(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return Value(), BoundedJsonBuilder::number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const std::string& text) {
    if (at_id_) raw_id_ = text;
    return Value(), BoundedJsonBuilder::number_float(v, text);
  }
  bool string(std::string& v) { return Value(), BoundedJsonBuilder::string(v); }
  bool binary(json::binary_t& v) { return Value(), BoundedJsonBuilder::binary(v); }
  bool start_object(std::size_t n) { return Value(), BoundedJsonBuilder::start_object(n); }
  bool start_array(std::size_t n) { return Value(), BoundedJsonBuilder::start_array(n); }
  bool key(std::string& k) {
    at_id_ = depth() == 1 && k == "id";
    if (at_id_) raw_id_.clear();
    return BoundedJsonBuilder::key(k);
  }

  [[nodiscard]] const std::string& raw_id() const { return raw_id_; }

 private:
  void Value() { at_id_ = false; }

  bool at_id_ = false;
  std::string raw_id_;
};

ParseFailure Invalid(std::string message, std::string id = "null") {
  return ParseFailure{kInvalidRequest, std::move(message), std::move(id)};
}

void AppendId(std::string& out, std::string_view id) {
  if (id.empty()) out += "null";
  else out += id;
}

}  // namespace

std::string ParseFailure::Reply() const { return ErrorReply(id, code, message); }

std::expected<Message, ParseFailure> ParseMessage(std::string_view text) {
  json doc;
  IdKeepingSax sax(doc);
  if (!base::ParseBoundedJson(text, sax)) {
    return std::unexpected(ParseFailure{kParseError, "Parse error"});
  }
  if (doc.is_array()) return std::unexpected(Invalid("Invalid Request: batches are not supported"));
  if (!doc.is_object()) return std::unexpected(Invalid("Invalid Request: not an object"));

  Message message;
  auto& obj = doc.get_ref<json::object_t&>();
  auto id_it = obj.find("id");
  bool has_id = id_it != obj.end();
  if (has_id) {
    const json& id = id_it->second;
    if (id.is_string() || id.is_number_integer()) message.id = id.dump();
    else if (id.is_number_float() && !sax.raw_id().empty()) message.id = sax.raw_id();
    else return std::unexpected(Invalid("Invalid Request: id must be a string or a number"));
  }
  // Once the id is known, refusals carry it so the client can match them.
  const std::string known_id = message.id.empty() ? "null" : message.id;
  auto version = obj.find("jsonrpc");
  if (version == obj.end() || !version->second.is_string() ||
      version->second.get_ref<const std::string&>() != "2.0") {
    return std::unexpected(Invalid("Invalid Request: jsonrpc must be \"2.0\"", known_id));
  }
  auto method = obj.find("method");
  if (method == obj.end()) {
    if (has_id && (obj.contains("result") || obj.contains("error"))) {
      message.kind = Message::Kind::Response;
      return message;
    }
    return std::unexpected(Invalid("Invalid Request: no method", known_id));
  }
  if (!method->second.is_string()) {
    return std::unexpected(Invalid("Invalid Request: method must be a string", known_id));
  }
  message.method = std::move(method->second.get_ref<std::string&>());
  auto params = obj.find("params");
  if (params != obj.end()) {
    if (!params->second.is_object() && !params->second.is_array() && !params->second.is_null()) {
      return std::unexpected(Invalid("Invalid Request: params must be an object", known_id));
    }
    message.params = std::move(params->second);
  }
  message.kind = has_id ? Message::Kind::Request : Message::Kind::Notification;
  return message;
}

std::string ResultReply(std::string_view id, std::string_view result_json) {
  std::string out;
  out.reserve(result_json.size() + id.size() + 36);
  out += R"({"jsonrpc":"2.0","id":)";
  AppendId(out, id);
  out += R"(,"result":)";
  out += result_json;
  out += '}';
  return out;
}

std::string ErrorReply(std::string_view id, int code, std::string_view message, const json& data) {
  json error = {{"code", code}, {"message", message}};
  if (!data.is_null()) error["data"] = data;
  std::string out = R"({"jsonrpc":"2.0","id":)";
  AppendId(out, id);
  out += R"(,"error":)";
  out += error.dump(-1, ' ', false, json::error_handler_t::replace);
  out += '}';
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence starting at text[i] (a byte >= 0x80), or 0 for an
// invalid lead byte. *bad is set to the offset of the first byte that breaks the sequence, or
// to the remaining length when the text ends inside it.
size_t Utf8Sequence(std::string_view text, size_t i, size_t* bad) {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) {
      *bad = text.size() - i;
      return len;
    }
    const auto c = static_cast<unsigned char>(text[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
      *bad = k;
      return len;
    }
  }
  *bad = len;
  return len;
}

// Bytes copied as they are: printable ASCII but the quote and the backslash. A tool reply is
// mostly these, so the scan over them is one table look-up per byte.
constexpr auto kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && kPlainBytes[static_cast<unsigned char>(text[i])]) ++i;
    if (i == n) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      size_t bad = 0;
      const size_t len = Utf8Sequence(text, i, &bad);
      if (len != 0 && bad == len) {
        i += len;
        continue;
      }
      out.append(text.data() + run, i - run);
      out += kReplacement;
      // A lead byte alone is dropped; a broken sequence is dropped up to the byte that broke
      // it, which is then read afresh.
      i += len == 0 ? 1 : bad;
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(esc, sizeof(esc));
      }
    }
    ++i;
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace velmo::mcp
