/*
 * Builds the JSON-RPC texts a load client sends to an MCP server and judges the replies.
 * FindResponse cuts a body into candidate messages and MatchId keeps the one whose id fits; the
 * two checks then inspect the parsed message and fill `why` when they refuse it. Malformed JSON in
 * a body counts as no match, not as an exception.
 */
#include "mcp_messages.h"

namespace bench {

std::string InitializeRequest(std::int64_t id) {
  nlohmann::json request = {
      {"jsonrpc", "2.0"},
      {"id", id},
      {"method", "initialize"},
      {"params",
       {{"protocolVersion", kProtocolVersion},
        {"capabilities", nlohmann::json::object()},
        {"clientInfo", {{"name", "mcp_load"}, {"version", "1.0.0"}}}}}};
  return request.dump();
}

std::string InitializedNotification() {
  return R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
}

// Joined as text, so `tool` goes in unescaped: it must hold no quotes, backslashes or control
// characters.
std::string ToolCallRequest(std::int64_t id, std::string_view tool) {
  std::string text = R"({"jsonrpc":"2.0","id":)";
  text += std::to_string(id);
  text += R"(,"method":"tools/call","params":{"name":")";
  text += tool;
  text += R"(","arguments":{}}})";
  return text;
}

namespace {

// Bad JSON parses to a discarded value, which is not an object and so ends in nullopt like a wrong
// id. The id must be an integer: "7" as a string does not match 7.
std::optional<nlohmann::json> MatchId(std::string_view text, std::int64_t id) {
  auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_object()) {
    auto found = message.find("id");
    if (found != message.end() && found->is_number_integer() && found->get<std::int64_t>() == id)
      return message;
  }
  return std::nullopt;
}

}  // namespace

std::optional<nlohmann::json> FindResponse(std::string_view body, bool event_stream,
                                           std::int64_t id) {
  if (!event_stream) return MatchId(body, id);
  // Events are separated by blank lines; an event's data is its `data:` lines joined by "\n".
  std::string data;
  bool has_data = false;
  // Ends the current event and resets the buffer, so a blank line with no data before it parses
  // nothing.
  auto flush = [&]() -> std::optional<nlohmann::json> {
    std::optional<nlohmann::json> match;
    if (has_data) match = MatchId(data, id);
    data.clear();
    has_data = false;
    return match;
  };
  std::size_t pos = 0;
  // `<=` admits the empty line after a final newline: "data: x\n" has size 8, and pos 8 flushes
  // the event. Without that newline pos jumps to size + 1, and the flush after the loop handles
  // the last event.
  while (pos <= body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (auto match = flush()) return match;
    } else if (line.rfind("data:", 0) == 0) {
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // Tests has_data, not data.empty(), so an empty first data line still gets its separator.
      if (has_data) data += '\n';
      data += value;
      has_data = true;
    }
    pos = end + 1;
  }
  return flush();
}

bool IsSuccessfulToolResult(const nlohmann::json& message, std::string* why) {
  if (message.contains("error")) {
    *why = "JSON-RPC error: " + message["error"].dump();
    return false;
  }
  auto result = message.find("result");
  if (result == message.end() || !result->is_object()) {
    *why = "no result in " + message.dump().substr(0, 200);
    return false;
  }
  // A result without isError counts as a success.
  if (result->value("isError", false)) {
    *why = "tool error: " + result->dump().substr(0, 300);
    return false;
  }
  auto content = result->find("content");
  if (content == result->end() || !content->is_array() || content->empty()) {
    *why = "tool result without content";
    return false;
  }
  return true;
}

bool IsInitializeResult(const nlohmann::json& message, std::string* why) {
  auto result = message.find("result");
  if (result == message.end() || !result->is_object() || !result->contains("protocolVersion")) {
    *why = "not an initialize result: " + message.dump().substr(0, 200);
    return false;
  }
  return true;
}

}  // namespace bench
