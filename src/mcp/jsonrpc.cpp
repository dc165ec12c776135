#include "mcp/jsonrpc.h"

#include <utility>

namespace velmo::mcp {
namespace {

using json = nlohmann::json;

// Builds the document through the library's own DOM builder and, on the side, keeps the raw
// text of a top-level floating-point "id": converting it to a double and back could change it.
class IdKeepingSax {
 public:
  explicit IdKeepingSax(json& root) : dom_(root, false) {}

  bool null() { return Value(), dom_.null(); }
  bool boolean(bool v) { return Value(), dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return Value(), dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Value(), dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& text) {
    if (at_id_) raw_id_ = text;
    return Value(), dom_.number_float(v, text);
  }
  bool string(std::string& v) { return Value(), dom_.string(v); }
  bool binary(json::binary_t& v) { return Value(), dom_.binary(v); }
  bool start_object(std::size_t n) { return Value(), ++depth_, dom_.start_object(n); }
  bool end_object() { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t n) { return Value(), ++depth_, dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
  bool key(std::string& k) {
    at_id_ = depth_ == 1 && k == "id";
    if (at_id_) raw_id_.clear();
    return dom_.key(k);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] const std::string& raw_id() const { return raw_id_; }

 private:
  void Value() { at_id_ = false; }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
  bool at_id_ = false;
  bool failed_ = false;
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
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || sax.failed()) return std::unexpected(ParseFailure{kParseError, "Parse error"});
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

}  // namespace velmo::mcp
