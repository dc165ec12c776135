// A small MCP server for the client tests: a few tools and one resource template, served over
// stdio or over streamable HTTP behind the loopback guard. With --port 0 the HTTP listener takes
// a free port and prints "PORT <n>" as its first line on standard output.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>


#include "http/host_guard.h"
#include "http/server.h"
#include "mcp/server.h"
#include "mcp/stdio.h"
#include "mcp/streamable_http.h"

using namespace velmo;
using json = nlohmann::json;

namespace {

// Each input struct holds the arguments of one tool call. AddSampleTools ties its members to JSON
// names, and the tool's handler reads the filled struct. times starts at 0, which the echo handler
// raises to the default of 1 that the tool's description promises.
struct EchoInput {
  std::string text;
  int64_t times = 0;
};
struct AddInput {
  double a = 0;
  double b = 0;
};
struct SleepInput {
  int64_t ms = 0;
};
struct FailInput {
  std::string reason;
};

void AddSampleTools(mcp::Server& server) {
  server.AddTool<EchoInput>("echo", "Repeats a text.",
                            {{"text", &EchoInput::text, "Text to repeat", true},
                             {"times", &EchoInput::times, "How many times (default 1)"}},
                            [](const base::Context::Ptr&, const EchoInput& in) {
                              std::string out;
                              // max lifts zero and negative counts to 1, and the second condition
                              // stops at 1000 copies: times = -3 gives one copy, times = 5000
                              // gives 1000. The cap limits copies, not bytes, so the result still
                              // grows with the text.
                              for (int64_t i = 0; i < std::max<int64_t>(in.times, 1) && i < 1000; ++i) out += in.text;
                              return mcp::ToolResult::Text(out);
                            });
  server.AddTool<AddInput>("add", "Adds two numbers.",
                           {{"a", &AddInput::a, "First addend", true}, {"b", &AddInput::b, "Second addend", true}},
                           [](const base::Context::Ptr&, const AddInput& in) {
                             // The sum goes out twice, as JSON text and as a number under "sum".
                             // It is a double, so 2 and 3 give the text "5.0", not "5".
                             mcp::ToolResult r = mcp::ToolResult::Text(json(in.a + in.b).dump());
                             r.structured = json{{"sum", in.a + in.b}};
                             return r;
                           });
  server.AddTool<SleepInput>("sleep", "Waits, unless cancelled.", {{"ms", &SleepInput::ms, "Milliseconds", true}},
                             [](const base::Context::Ptr& ctx, const SleepInput& in) {
                               // A true result from WaitFor means the context ended the wait
                               // early. That answer carries the same true flag that the fail tool
                               // sets on its result.
                               if (ctx->WaitFor(std::chrono::milliseconds(in.ms))) {
                                 return mcp::ToolResult::Text("cancelled", true);
                               }
                               return mcp::ToolResult::Text("slept " + std::to_string(in.ms) + "ms");
                             });
  server.AddTool<FailInput>("fail", "Always reports a failure.", {{"reason", &FailInput::reason, "Why"}},
                            [](const base::Context::Ptr&, const FailInput& in) {
                              return mcp::ToolResult::Text("Error: " + in.reason, true);
                            });
  server.AddResourceTemplate(
      {"resource://resources/{path}", "resources", "Markdown resources from the resources directory.",
       "text/markdown"},
      [](const base::Context::Ptr&, const std::string& uri)
          -> std::variant<std::vector<mcp::ResourceContent>, mcp::RpcError> {
        // The template covers many paths, but this compares the whole URI, so a single document
        // exists and other paths get the error below with the requested URI in its data.
        if (uri == "resource://resources/guides/setup.md") {
          return std::vector<mcp::ResourceContent>{{uri, "text/markdown", "# Setup\n\nRun it.\n"}};
        }
        return mcp::RpcError{-32002, "Resource not found", json{{"uri", uri}}};
      });
}

int Usage() {
  std::fprintf(stderr, "usage: mcp_sample_server [--transport stdio|http] [--port N] [--host H] "
                       "[--session-timeout-ms N]\n");
  return 2;
}

// An unset variable arrives as null and counts as false. Case is ignored but spaces are not
// trimmed, so "TRUE" passes and " true" does not.
bool Truthy(const char* value) {
  if (value == nullptr) return false;
  std::string v(value);
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace

int main(int argc, char** argv) {
  std::string transport = "stdio";
  std::string host = "127.0.0.1";
  int port = 0;
  long session_timeout_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Options come in name and value pairs, so a name at the end of the line is a usage error,
    // even a known one.
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--transport") transport = value;
    else if (arg == "--port") port = std::atoi(value.c_str());
    else if (arg == "--host") host = value;
    else if (arg == "--session-timeout-ms") session_timeout_ms = std::atol(value.c_str());
    else return Usage();
  }

  mcp::Server server({"velmo-sample", "v0.0.1", "A server for client tests."}, logging::Logger());
  // Registered before the transport is chosen, so stdio and HTTP offer the same tools.
  AddSampleTools(server);

  if (transport == "stdio") {
    auto status = mcp::RunStdio(server, base::Context::Background());
    if (!status) {
      std::fprintf(stderr, "%s\n", status.error().message.c_str());
      return 1;
    }
    return 0;
  }
  if (transport != "http") return Usage();

  // Signals are taken by one thread with sigwait, so block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit this mask. Without it, either signal could end the process by its default
  // action before the shutdown below runs.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  mcp::StreamableHttp mcp_http(server, {.path = "/mcp", .session_timeout = std::chrono::milliseconds(session_timeout_ms)});
  http::Handler guarded = http::LoopbackGuard(
      [mcp_handler = mcp_http.Handler()](const http::Request& req, http::Response& res) {
        // The match is exact: "/mcp/" gets the 404.
        if (req.path == "/mcp") return mcp_handler(req, res);
        res.status = 404;
        res.set_content("404 page not found", "text/plain");
      },
      host, Truthy(std::getenv("MCP_DISABLE_LOCALHOST_PROTECTION")));

  http::ServerOptions options;
  // 16 << 20 is 16,777,216 bytes, or 16 MiB.
  options.max_body_bytes = 16 << 20;
  http::Server http_server(host, port, guarded, options);
  bool failed = false;
  http_server.Start([&failed](const base::Error& e) {
    std::fprintf(stderr, "cannot listen: %s\n", e.message.c_str());
    failed = true;
  });
  if (failed || http_server.Port() <= 0) return 1;
  std::printf("PORT %d\n", http_server.Port());
  // Standard output to a pipe is fully buffered. Without the flush, a parent waiting for the port
  // would see nothing while main sits in sigwait.
  std::fflush(stdout);

  int sig = 0;
  // Blocks main until SIGINT or SIGTERM arrives; both lead to the same shutdown and exit code 0.
  sigwait(&stop_signals, &sig);
  mcp_http.Shutdown();
  (void)http_server.Shutdown(base::Context::Background());
  return 0;
}
