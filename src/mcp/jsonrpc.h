// JSON-RPC 2.0 messages as they cross a transport: one parse per message into a Message that
// owns its params, and replies written straight into text. Request ids are kept as their JSON
// text, so a number id comes back exactly as the client wrote it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmo::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct Message {
  enum class Kind { Request, Notification, Response };
  Kind kind = Kind::Notification;
  std::string method;      // empty for responses
  std::string id;          // JSON text of the id ("7", "\"a\""); empty for notifications
  nlohmann::json params;   // null when absent
};

// Why a text is not a usable message, and the error reply it deserves.
struct ParseFailure {
  int code = kParseError;
  std::string message;
  std::string id = "null";  // the id when it could be read
  [[nodiscard]] std::string Reply() const;
};

std::expected<Message, ParseFailure> ParseMessage(std::string_view text);

// Replies; `id` is JSON text as kept in Message::id.
std::string ResultReply(std::string_view id, std::string_view result_json);
std::string ErrorReply(std::string_view id, int code, std::string_view message,
                       const nlohmann::json& data = nullptr);

// Appends `text` as a quoted JSON string, byte for byte what nlohmann's dump writes with the
// replace error handler: UTF-8 kept as is, control characters escaped, each invalid or
// truncated UTF-8 sequence replaced by U+FFFD. Much cheaper than building a json value for
// large texts.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace velmo::mcp
