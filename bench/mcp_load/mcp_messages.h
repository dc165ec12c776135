// The few MCP messages the load generator sends, and the checks on what comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bench {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";

std::string InitializeRequest(std::int64_t id);
std::string InitializedNotification();
std::string ToolCallRequest(std::int64_t id, std::string_view tool);

// The JSON-RPC message with the given id from a reply body: plain JSON, or an event stream
// whose `data:` fields carry messages (other messages in the stream are skipped).
std::optional<nlohmann::json> FindResponse(std::string_view body, bool event_stream,
                                           std::int64_t id);

// True for a JSON-RPC result that is a successful tool result with at least one content item.
bool IsSuccessfulToolResult(const nlohmann::json& message, std::string* why);

// True for a JSON-RPC result of initialize.
bool IsInitializeResult(const nlohmann::json& message, std::string* why);

}  // namespace bench
