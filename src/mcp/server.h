// The one MCP server of a process: its tool and resource-template registry and the protocol
// (lifecycle, version negotiation, tools, resources) shared by every session of every
// transport. Register everything before serving; after that the registry is only read, so
// sessions on many threads use it without a lock. Each session keeps its own state under its
// own lock; each tool call runs in its own cancellation scope.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "logging/logger.h"
#include "mcp/jsonrpc.h"
#include "mcp/schema.h"
#include "mcp/tool.h"

namespace velmo::mcp {

// Protocol versions spoken, newest first. A client asking for one of them gets it; any other
// request gets the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18",
                                                         "2025-03-26", "2024-11-05"};
bool IsSupportedVersion(std::string_view version);
std::string_view NegotiateVersion(std::string_view requested);

class Session;

class Server {
 public:
  struct Info {
    std::string name;
    std::string version;
    std::string instructions;  // empty: not sent
  };

  Server(Info info, logging::Logger logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The schema and the decoder both come from `spec`; arguments are checked against it before
  // `handler` runs, so a handler sees only well-typed input.
  template <class Record>
  void AddTool(std::string name, std::string description, InputSpec<Record> spec,
               ToolHandler<Record> handler) {
    auto decoder = std::make_shared<const InputSpec<Record>>(std::move(spec));
    RegisterTool(std::move(name), std::move(description), DescribeInput(*decoder),
                 [decoder, handler = std::move(handler)](const base::Context::Ptr& ctx,
                                                         const nlohmann::json& arguments) {
                   return handler(ctx, DecodeInput(*decoder, arguments));
                 });
  }

  void AddResourceTemplate(ResourceTemplate resource_template, ResourceHandler handler);

  // A new session (one stdio connection, or one HTTP session id). Its scope is a child of
  // `parent`: cancelling either cancels the session's calls in progress.
  std::shared_ptr<Session> NewSession(const base::Context::Ptr& parent);

  [[nodiscard]] const Info& info() const { return info_; }
  [[nodiscard]] const logging::Logger& logger() const { return logger_; }

 private:
  friend class Session;
  using ErasedHandler =
      std::function<ToolResult(const base::Context::Ptr&, const nlohmann::json& arguments)>;
  struct Tool {
    std::string name;
    InputRules rules;
    ErasedHandler handler;
  };
  struct Template;

  void RegisterTool(std::string name, std::string description, InputRules rules,
                    ErasedHandler handler);
  const Tool* FindTool(std::string_view name) const;
  // The cached body of tools/list and resources/templates/list, rebuilt on registration.
  void RebuildLists();

  Info info_;
  logging::Logger logger_;
  std::vector<Tool> tools_;
  std::vector<std::string> tool_entries_;  // serialized tools/list entries, in tool order
  std::vector<std::unique_ptr<Template>> templates_;
  std::string tools_list_;
  std::string templates_list_;
};

// One conversation with one client. Handle is safe to call from several threads at once: a
// transport may run each request on its own thread.
class Session {
 public:
  Session(Server& server, base::Context::Ptr ctx);
  ~Session();

  // Handles one parsed message; gives the reply to send, or nothing (notifications,
  // responses, and requests cancelled by the client, which get no reply).
  std::optional<std::string> Handle(const Message& message);

  // Ends the session: calls in progress are cancelled.
  void Close();

  [[nodiscard]] bool initialized() const;
  [[nodiscard]] std::string protocol_version() const;
  [[nodiscard]] const base::Context::Ptr& context() const { return ctx_; }

 private:
  std::string Dispatch(const Message& message, bool& suppress);
  std::string Initialize(const Message& message);
  std::string CallTool(const Message& message, bool& suppress);
  std::string ReadResource(const Message& message, bool& suppress);
  void Cancelled(const nlohmann::json& params);

  Server& server_;
  const base::Context::Ptr ctx_;
  mutable std::mutex mu_;  // guards initialized_, version_, calls_
  bool initialized_ = false;
  std::string version_;
  std::unordered_map<std::string, base::Context::Ptr> calls_;  // by serialized request id
};

}  // namespace velmo::mcp
