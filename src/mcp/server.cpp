/*
 * Answers the JSON-RPC messages of MCP clients. Server holds the tools and resource templates; a
 * Session holds the handshake state and the running calls. Handle sorts messages by kind and gives
 * requests to Dispatch, which lets only initialize and ping through until Initialize has
 * succeeded. CallTool and ReadResource file a context in calls_ under the request id while their
 * handler runs, so that Cancelled can reach it from another thread. mu_ guards the session's state
 * and is not held while handlers run. The server's lists are read without a lock, so registration
 * must be finished before sessions handle messages.
 */
#include "mcp/server.h"

#include <algorithm>
#include <exception>

namespace velmo::mcp {
namespace {

using json = nlohmann::json;

// Handler-provided text may hold invalid UTF-8 (file contents, backend replies); it is
// replaced rather than allowed to fail the reply.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string ToolResultJson(ToolResult&& result) {
  // An estimate that spares regrowth: each text brings 26 bytes of wrapping, counting its quotes
  // and a comma, and 64 covers the outer object. Escapes and structured content may still make the
  // string grow.
  size_t size = 64;
  for (const auto& text : result.texts) size += text.size() + 32;
  std::string out;
  out.reserve(size);
  out += R"({"content":[)";
  bool first = true;
  for (const auto& text : result.texts) {
    if (!first) out += ',';
    first = false;
    out += R"({"type":"text","text":)";
    AppendJsonString(out, text);
    out += '}';
  }
  out += ']';
  if (result.structured) {
    out += R"(,"structuredContent":)";
    out += Dump(*result.structured);
  }
  out += result.is_error ? R"(,"isError":true})" : R"(,"isError":false})";
  return out;
}

}  // namespace

bool IsSupportedVersion(std::string_view version) {
  return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), version) !=
         std::end(kProtocolVersions);
}

// The result may point into the requested text, so that text must outlive it. An unsupported
// version is answered with the first entry of kProtocolVersions instead of an error.
std::string_view NegotiateVersion(std::string_view requested) {
  return IsSupportedVersion(requested) ? requested : kProtocolVersions[0];
}

// An RFC 6570 template matched against URIs: literal text must match exactly and each
// expression takes a non-empty stretch up to the next literal. Expressions may span "/", so
// "resource://resources/{path}" takes nested paths.
struct Server::Template {
  ResourceTemplate info;
  ResourceHandler handler;
  std::vector<std::string> literals;  // literals[i] precedes expression i; one more at the end

  explicit Template(ResourceTemplate t, ResourceHandler h) : info(std::move(t)), handler(std::move(h)) {
    // Reads the member, since t has been moved from. "{a}-{b}" yields the literals "", "-" and "",
    // always one more than there are expressions. A '{' with no '}' after it stays literal text.
    std::string_view rest = info.uri_template;
    while (true) {
      size_t open = rest.find('{');
      size_t close = open == std::string_view::npos ? open : rest.find('}', open);
      if (close == std::string_view::npos) {
        literals.emplace_back(rest);
        break;
      }
      literals.emplace_back(rest.substr(0, open));
      rest.remove_prefix(close + 1);
    }
  }

  [[nodiscard]] bool Matches(std::string_view uri) const {
    if (!uri.starts_with(literals[0])) return false;
    uri.remove_prefix(literals[0].size());
    for (size_t i = 1; i < literals.size(); ++i) {
      const std::string& next = literals[i];
      if (i + 1 == literals.size() && !next.empty()) {
        // The last literal is tied to the end, not to its first occurrence: "{p}.md" accepts
        // "a.md.md". The strict size test leaves the expression at least one character, so ".md"
        // alone fails.
        return uri.size() > next.size() && uri.ends_with(next);
      }
      if (next.empty()) {
        if (i + 1 == literals.size()) return !uri.empty();
        continue;  // two expressions in a row: the first takes nothing in particular
      }
      // Searching from position 1 leaves at least one character for the expression before this
      // literal.
      size_t at = uri.find(next, 1);
      if (at == std::string_view::npos) return false;
      uri.remove_prefix(at + next.size());
    }
    // Reached only when the template has no expression, so the URI must equal its single literal.
    return uri.empty();
  }
};

Server::Server(Info info, logging::Logger logger) : info_(std::move(info)), logger_(std::move(logger)) {
  // Gives both list requests a valid empty answer before anything is registered.
  RebuildLists();
}

Server::~Server() = default;

void Server::RegisterTool(std::string name, std::string description, InputRules rules,
                          ErasedHandler handler) {
  json entry = {{"name", name}, {"description", std::move(description)}, {"inputSchema", rules.schema}};
  auto existing = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
  // tools_ and tool_entries_ run in parallel, so both are changed at the same index. Registering a
  // known name again replaces the tool and keeps its place in the list.
  if (existing != tools_.end()) {
    size_t index = static_cast<size_t>(existing - tools_.begin());
    tool_entries_[index] = Dump(entry);
    existing->rules = std::move(rules);
    existing->handler = std::move(handler);
  } else {
    tool_entries_.push_back(Dump(entry));
    tools_.push_back(Tool{std::move(name), std::move(rules), std::move(handler)});
  }
  RebuildLists();
}

void Server::AddResourceTemplate(ResourceTemplate resource_template, ResourceHandler handler) {
  templates_.push_back(std::make_unique<Template>(std::move(resource_template), std::move(handler)));
  RebuildLists();
}

// The pointer leads into tools_, so it is good only until the next registration.
const Server::Tool* Server::FindTool(std::string_view name) const {
  for (const auto& tool : tools_) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

void Server::RebuildLists() {
  // The entries are already JSON text, so they are only joined here, and a tools/list request just
  // copies the result.
  tools_list_ = R"({"tools":[)";
  for (size_t i = 0; i < tool_entries_.size(); ++i) {
    if (i) tools_list_ += ',';
    tools_list_ += tool_entries_[i];
  }
  tools_list_ += "]}";

  json templates = json::array();
  for (const auto& t : templates_) {
    json entry = {{"uriTemplate", t->info.uri_template}, {"name", t->info.name}};
    if (!t->info.description.empty()) entry["description"] = t->info.description;
    if (!t->info.mime_type.empty()) entry["mimeType"] = t->info.mime_type;
    templates.push_back(std::move(entry));
  }
  templates_list_ = Dump(json{{"resourceTemplates", std::move(templates)}});
}

std::shared_ptr<Session> Server::NewSession(const base::Context::Ptr& parent) {
  // The session goes back to this server for its tools and lists, so the server must outlive it.
  return std::make_shared<Session>(*this, base::Context::WithCancel(parent));
}

Session::Session(Server& server, base::Context::Ptr ctx) : server_(server), ctx_(std::move(ctx)) {}

Session::~Session() { ctx_->Cancel(); }

void Session::Close() { ctx_->Cancel(); }

bool Session::initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

std::string Session::protocol_version() const {
  std::lock_guard lock(mu_);
  return version_;
}

std::optional<std::string> Session::Handle(const Message& message) {
  switch (message.kind) {
    case Message::Kind::Response:
      return std::nullopt;  // this server sends no requests, so there is nothing to match
    case Message::Kind::Notification:
      // Other notifications are dropped silently, as JSON-RPC allows no reply to them.
      if (message.method == "notifications/cancelled") Cancelled(message.params);
      return std::nullopt;
    case Message::Kind::Request:
      break;
  }
  bool suppress = false;
  std::string reply = Dispatch(message, suppress);
  if (suppress) return std::nullopt;
  return reply;
}

std::string Session::Dispatch(const Message& message, bool& suppress) {
  const std::string& method = message.method;
  if (method == "initialize") return Initialize(message);
  if (method == "ping") return ResultReply(message.id, "{}");
  // Placed after initialize and ping, which must work before the handshake. Until then even an
  // unknown method gets this error and not "Method not found".
  if (!initialized()) return ErrorReply(message.id, kInvalidRequest, "Server not initialized");
  if (method == "tools/call") return CallTool(message, suppress);
  if (method == "tools/list") return ResultReply(message.id, server_.tools_list_);
  if (method == "resources/read") return ReadResource(message, suppress);
  if (method == "resources/templates/list") return ResultReply(message.id, server_.templates_list_);
  if (method == "resources/list") return ResultReply(message.id, R"({"resources":[]})");
  return ErrorReply(message.id, kMethodNotFound, "Method not found: " + method);
}

std::string Session::Initialize(const Message& message) {
  const json& params = message.params;
  auto requested = params.is_object() ? params.find("protocolVersion") : params.end();
  if (!params.is_object() || requested == params.end() || !requested->is_string()) {
    return ErrorReply(message.id, kInvalidParams,
                      "Invalid params: protocolVersion must be a string");
  }
  std::string_view version = NegotiateVersion(requested->get_ref<const std::string&>());
  {
    std::lock_guard lock(mu_);
    // Test and set share one lock, so of two simultaneous initialize requests only one succeeds.
    // Bad parameters return before this point, which leaves the client free to try again.
    if (initialized_) return ErrorReply(message.id, kInvalidRequest, "Server already initialized");
    initialized_ = true;
    // Stored as a copy, because version may point into the message.
    version_ = version;
  }
  const auto& info = server_.info();
  json result = {
      {"protocolVersion", version},
      {"capabilities",
       {{"tools", {{"listChanged", false}}}, {"resources", {{"subscribe", false}, {"listChanged", false}}}}},
      {"serverInfo", {{"name", info.name}, {"version", info.version}}},
  };
  if (!info.instructions.empty()) result["instructions"] = info.instructions;
  return ResultReply(message.id, Dump(result));
}

std::string Session::CallTool(const Message& message, bool& suppress) {
  const json& params = message.params;
  if (!params.is_object()) return ErrorReply(message.id, kInvalidParams, "Invalid params: expected an object");
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return ErrorReply(message.id, kInvalidParams, "Invalid params: name must be a string");
  }
  const std::string& tool_name = name->get_ref<const std::string&>();
  const Server::Tool* tool = server_.FindTool(tool_name);
  if (tool == nullptr) return ErrorReply(message.id, kInvalidParams, "Unknown tool: " + tool_name);

  static const json kNoArguments = json::object();
  auto arguments = params.find("arguments");
  const json& args = arguments == params.end() || arguments->is_null() ? kNoArguments : *arguments;
  // Runs before the handler, which can therefore rely on required properties and their types. A
  // misfit is a JSON-RPC error, while a failure the tool reports itself travels in a normal result
  // with isError set.
  if (auto refusal = ValidateInput(tool->rules, args)) {
    return ErrorReply(message.id, kInvalidParams, *refusal);
  }

  auto call_ctx = base::Context::WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    // Filed before the handler starts, so an early cancellation finds it. The key is the id's JSON
    // text, which keeps 7 and "7" apart.
    calls_[message.id] = call_ctx;
  }
  std::optional<ToolResult> result;
  std::string failure;
  // Exceptions stop here so that the entry in calls_ is still removed and the request can be
  // answered. Their text goes to the log only; the client sees "Internal error".
  try {
    result = tool->handler(call_ctx, args);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(message.id);
    // A later request with the same id may have replaced the entry; comparing contexts leaves that
    // one in place.
    if (it != calls_.end() && it->second == call_ctx) calls_.erase(it);
  }
  // A cancelled request gets no reply: the client has already given up on it.
  suppress = call_ctx->Cancelled();
  if (!result) {
    server_.logger().Error().Str("tool", tool_name).Err(failure).Msg("MCP tool handler failed");
    return ErrorReply(message.id, kInternalError, "Internal error");
  }
  return ResultReply(message.id, ToolResultJson(std::move(*result)));
}

std::string Session::ReadResource(const Message& message, bool& suppress) {
  const json& params = message.params;
  auto uri_it = params.is_object() ? params.find("uri") : params.end();
  if (!params.is_object() || uri_it == params.end() || !uri_it->is_string()) {
    return ErrorReply(message.id, kInvalidParams, "Invalid params: uri must be a string");
  }
  const std::string& uri = uri_it->get_ref<const std::string&>();
  const Server::Template* match = nullptr;
  for (const auto& t : server_.templates_) {
    if (t->Matches(uri)) {
      match = t.get();
      break;
    }
  }
  if (match == nullptr) return ErrorReply(message.id, -32002, "Resource not found", {{"uri", uri}});

  auto call_ctx = base::Context::WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    calls_[message.id] = call_ctx;
  }
  // Starts out as the error, so a handler that throws a std::exception leaves it in place for the
  // reply below.
  std::variant<std::vector<ResourceContent>, RpcError> outcome = RpcError{kInternalError, "Internal error", nullptr};
  try {
    outcome = match->handler(call_ctx, uri);
  } catch (const std::exception& e) {
    server_.logger().Error().Str("uri", uri).Err(e.what()).Msg("MCP resource handler failed");
  }
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(message.id);
    if (it != calls_.end() && it->second == call_ctx) calls_.erase(it);
  }
  suppress = call_ctx->Cancelled();
  if (auto* error = std::get_if<RpcError>(&outcome)) {
    // A handler can also return an RpcError of its own; its code, message and data reach the
    // client as they are.
    return ErrorReply(message.id, error->code, error->message, error->data);
  }
  json contents = json::array();
  for (auto& c : std::get<std::vector<ResourceContent>>(outcome)) {
    json entry = {{"uri", std::move(c.uri)}, {"text", std::move(c.text)}};
    if (!c.mime_type.empty()) entry["mimeType"] = std::move(c.mime_type);
    contents.push_back(std::move(entry));
  }
  return ResultReply(message.id, Dump(json{{"contents", std::move(contents)}}));
}

void Session::Cancelled(const json& params) {
  if (!params.is_object()) return;
  auto id = params.find("requestId");
  if (id == params.end() || !(id->is_string() || id->is_number())) return;
  base::Context::Ptr call;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(id->dump());
    // An id that is not found, such as that of a finished call, is ignored. Copying the pointer
    // under the lock keeps the context usable if the call ends and erases its entry meanwhile.
    if (it != calls_.end()) call = it->second;
  }
  if (call) call->Cancel();  // outside the lock: cancellation runs the call's callbacks
}

}  // namespace velmo::mcp
