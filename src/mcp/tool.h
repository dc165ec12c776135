// What a tool or resource provider gives the MCP server: input records described by one field
// table (the table yields both the JSON Schema and the decoder, so they cannot drift apart),
// tool results, resource templates and their errors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"

namespace velmo::mcp {

// One property of an input record. Missing optional properties leave the member at its
// zero value (empty text, 0, false).
template <class Record>
struct Field {
  using Member = std::variant<std::string Record::*, int64_t Record::*, double Record::*,
                              bool Record::*>;
  std::string key;
  Member member;
  std::string description;
  bool required = false;
};

template <class Record>
using InputSpec = std::vector<Field<Record>>;

struct ToolResult {
  std::vector<std::string> texts;           // one text content each, in order
  std::optional<nlohmann::json> structured;  // structuredContent, when present
  bool is_error = false;

  static ToolResult Text(std::string text, bool is_error = false) {
    ToolResult r;
    r.texts.push_back(std::move(text));
    r.is_error = is_error;
    return r;
  }
};

// A JSON-RPC error with optional data, as handlers of resources return it.
struct RpcError {
  int code = 0;
  std::string message;
  nlohmann::json data;  // null: no data member
};

struct ResourceContent {
  std::string uri;
  std::string mime_type;
  std::string text;
};

struct ResourceTemplate {
  std::string uri_template;  // RFC 6570, e.g. "resource://resources/{path}"
  std::string name;
  std::string description;
  std::string mime_type;
};

template <class Record>
using ToolHandler = std::function<ToolResult(const base::Context::Ptr& ctx, const Record& input)>;

using ResourceHandler = std::function<std::variant<std::vector<ResourceContent>, RpcError>(
    const base::Context::Ptr& ctx, const std::string& uri)>;

}  // namespace velmo::mcp
