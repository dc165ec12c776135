// A small server for the protocol and transport tests: a well-behaved tool, one that blocks
// until cancelled or released, one that throws, and a resource template.
#pragma once

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

#include "mcp/server.h"

namespace velmo::mcp::testing {

// Arguments of the echo tool; only text is registered as required, so the defaults here matter for
// the other two.
struct EchoInput {
  std::string text;
  int64_t times = 0;
  bool shout = false;
};

struct WaitInput {
  std::string tag;
};

struct Empty {};

// The echo and wait handlers capture this and update the counters below, so the object has to stay
// in place and outlive any running call. Tests read the counters to see what the handlers did, and
// set released to let blocked calls finish.
class SampleServer {
 public:
  SampleServer() : server({"sample", "v1.2.3", "Use the tools."}, logging::Logger()) {
    server.AddTool<EchoInput>(
        "echo", "Repeats a text.",
        {{"text", &EchoInput::text, "Text to repeat", true},
         {"times", &EchoInput::times, "How often"},
         {"shout", &EchoInput::shout, "Upper-case it"}},
        [this](const base::Context::Ptr&, const EchoInput& in) {
          ++echo_calls;
          std::string out;
          // Zero and negative counts still give one copy: "a" with times 0 gives "a", with times 2
          // "aa".
          for (int64_t i = 0; i < std::max<int64_t>(in.times, 1); ++i) out += in.text;
          if (in.shout) {
            for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          }
          ToolResult r = ToolResult::Text(out);
          // Reports times as it was passed in, not the count after the lower bound of 1.
          r.structured = nlohmann::json{{"text", out}, {"times", in.times}};
          return r;
        });
    server.AddTool<WaitInput>(
        "wait", "Blocks until cancelled or released.", {{"tag", &WaitInput::tag, "Tag"}},
        [this](const base::Context::Ptr& ctx, const WaitInput& in) {
          // Counted before blocking, so AwaitWaiting returns only once the handler has really been
          // entered.
          ++waiting;
          // Cancellation ends the loop, while released is looked at only after each wait of up to
          // 5 ms that ends without it.
          while (!ctx->WaitFor(std::chrono::milliseconds(5))) {
            if (released.load()) return ToolResult::Text("released " + in.tag);
          }
          ++cancelled;
          return ToolResult::Text("cancelled", true);
        });
    // The return type is spelled out because a lambda that only throws would deduce void.
    server.AddTool<Empty>("boom", "Throws.", {}, [](const base::Context::Ptr&, const Empty&) -> ToolResult {
      throw std::runtime_error("kaboom");
    });
    server.AddResourceTemplate(
        {"resource://resources/{path}", "resources", "Markdown resources.", "text/markdown"},
        [](const base::Context::Ptr&, const std::string& uri)
            -> std::variant<std::vector<ResourceContent>, RpcError> {
          // Any URI containing "missing" takes the error path, which hands the URI back in the
          // error's data.
          if (uri.find("missing") != std::string::npos) {
            return RpcError{-32002, "Resource not found", nlohmann::json{{"uri", uri}}};
          }
          return std::vector<ResourceContent>{{uri, "text/markdown", "# " + uri}};
        });
  }

  // Spins until `n` calls of the waiting tool have started.
  void AwaitWaiting(int n) const {
    while (waiting.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  Server server;
  std::atomic<int> echo_calls{0};
  // Counts calls started, not calls now blocked: it never goes down, so a test waiting for a
  // second call has to ask for 2.
  std::atomic<int> waiting{0};
  std::atomic<int> cancelled{0};
  // Stays set once raised, so later wait calls return too, after their first 5 ms wait.
  std::atomic<bool> released{false};
};

// Null params leave the key out altogether, which means this helper can't send an explicit null.
inline std::string Request(int id, std::string_view method, const nlohmann::json& params = nullptr) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return m.dump();
}

inline std::string InitializeRequest(int id = 1, std::string_view version = "2025-06-18") {
  return Request(id, "initialize",
                 {{"protocolVersion", version},
                  {"capabilities", nlohmann::json::object()},
                  {"clientInfo", {{"name", "test"}, {"version", "0"}}}});
}

inline std::string ToolCall(int id, const std::string& name, const nlohmann::json& arguments) {
  return Request(id, "tools/call", {{"name", name}, {"arguments", arguments}});
}

inline const std::string kInitializedNotification =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

}  // namespace velmo::mcp::testing
