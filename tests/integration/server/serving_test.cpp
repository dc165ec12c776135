// A running server: MCP over HTTP and over standard input/output, the automatic switch to stdio
// for piped input, the graceful shutdown on SIGTERM, and the log such a run leaves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/text.h"
#include "velmo_process.h"

namespace velmo::testing {
namespace {

// The JSON-RPC reply inside an event-stream body ("event: message\ndata: {...}").
nlohmann::json EventData(const std::string& body) {
  auto data = body.find("data: ");
  if (data == std::string::npos) return nullptr;
  auto end = body.find('\n', data);
  return nlohmann::json::parse(body.substr(data + 6, end - data - 6), nullptr, false);
}

TEST(ServingTest, BothTransportsServeMCPOnceReady) {
  Installation inst;
  inst.WriteEnv({});
  std::ofstream(inst.root() / "SystemPrompt.txt") << "Search before answering.";
  // Blanks and capitals around the value are fine.
  VelmoProcess velmo(inst, {"--transport", " BOTH "}, VelmoProcess::Stdin::Pipe);
  ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr();

  auto init = HttpRequest(inst.http_port, "POST", "/mcp", kInitialize, kMCPHeaders);
  ASSERT_EQ(init.status, 200) << init.body;
  auto result = EventData(init.body)["result"];
  EXPECT_EQ(result["serverInfo"]["name"], "Velmo");
  EXPECT_EQ(result["serverInfo"]["version"], "v0.9.52");
  EXPECT_EQ(result["instructions"], "Search before answering.");
  const std::string session = init.headers["mcp-session-id"];
  ASSERT_FALSE(session.empty());

  const auto headers = SessionHeaders(inst.http_port, init);
  auto tools = HttpRequest(inst.http_port, "POST", "/mcp",
                           R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", headers);
  ASSERT_EQ(tools.status, 200) << tools.body;
  EXPECT_EQ(EventData(tools.body)["result"]["tools"].size(), 19u) << tools.body;

  // The same server over standard input and output; nothing else appears on standard output.
  velmo.WriteLine(kInitialize);
  auto line = velmo.ReadLine(30s);
  ASSERT_TRUE(line) << velmo.Stderr();
  auto reply = nlohmann::json::parse(*line);
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["result"]["serverInfo"]["name"], "Velmo");

  // Closing standard input ends only the stdio session: HTTP keeps serving.
  velmo.CloseStdin();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(velmo.Wait(0ms));
  EXPECT_EQ(HttpRequest(inst.http_port, "POST", "/mcp", kInitialize, kMCPHeaders).status, 200);
}

TEST(ServingTest, PipedInputSwitchesToStdioOnly) {
  Installation inst;
  inst.WriteEnv({});  // MCP_SERVER_TRANSPORT unset
  VelmoProcess velmo(inst, {}, VelmoProcess::Stdin::Pipe);
  ASSERT_TRUE(velmo.StderrHas("[velmo] stdin is a pipe; auto-switching to stdio transport\n", 30s));

  velmo.WriteLine(kInitialize);
  auto line = velmo.ReadLine(90s);
  ASSERT_TRUE(line) << velmo.Stderr();
  EXPECT_EQ(nlohmann::json::parse(*line)["result"]["serverInfo"]["name"], "Velmo");
  // stdio alone: no listener, no lock.
  EXPECT_FALSE(PortOpen(inst.http_port));
  EXPECT_FALSE(fs::exists(inst.lock()));

  // The end of the session ends the server with 0 and stops its backend.
  velmo.CloseStdin();
  EXPECT_EQ(velmo.Wait(60s), 0) << velmo.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return inst.ProcessesInside().empty(); }, 30s));
  EXPECT_FALSE(PortOpen(inst.grpc_port));
  // Standard output carried MCP messages only.
  EXPECT_EQ(velmo.Stdout(), *line + "\n");
}

TEST(ServingTest, PipedInputSwitchesToStdioWithTheSettingsMakeRunCreates) {
  Installation inst(false);
  // `make run` copies .env.example; only the ports and the backend start differ here.
  std::string settings = ReadFile(fs::path(VELMO_SOURCE_DIR) / ".env.example");
  auto set = [&](const std::string& line, const std::string& value) {
    auto at = settings.find("\n" + line);
    ASSERT_NE(at, std::string::npos) << line;
    settings.replace(at + 1, settings.find('\n', at + 1) - at - 1, value);
  };
  set("MCP_SERVER_PORT=", "MCP_SERVER_PORT=" + std::to_string(inst.http_port));
  set("PYTHON_GRPC_PORT=", "PYTHON_GRPC_PORT=" + std::to_string(inst.grpc_port));
  set("PYTHON_AUTO_START=", "PYTHON_AUTO_START=false");
  std::ofstream(inst.root() / ".env") << settings;
  VelmoProcess velmo(inst, {}, VelmoProcess::Stdin::Pipe);
  EXPECT_TRUE(velmo.StderrHas("[velmo] stdin is a pipe; auto-switching to stdio transport\n", 30s))
      << velmo.Stderr();
}

TEST(ServingTest, TransportSetInTheSettingsKeepsHTTPWithPipedInput) {
  Installation inst(false);
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http", "PYTHON_AUTO_START=false"});
  VelmoProcess velmo(inst, {}, VelmoProcess::Stdin::Pipe);
  ASSERT_TRUE(WaitUntil([&] { return HttpRequest(inst.http_port, "GET", "/").status == 503; }, 30s));
  EXPECT_EQ(velmo.Stderr().find("auto-switching"), std::string::npos);
}

TEST(ServingTest, SIGTERMShutsDownGracefully) {
  Installation inst;
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  VelmoProcess velmo(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr();
  ASSERT_TRUE(PortOpen(inst.grpc_port));
  ASSERT_FALSE(inst.ProcessesInside().empty());
  ASSERT_EQ(ReadFile(inst.lock()), std::to_string(velmo.pid()));

  velmo.Signal(SIGTERM);
  EXPECT_EQ(velmo.Wait(60s), 0) << velmo.Stderr();
  EXPECT_FALSE(fs::exists(inst.lock()));
  EXPECT_TRUE(inst.ProcessesInside().empty());
  EXPECT_FALSE(PortOpen(inst.grpc_port));
  EXPECT_FALSE(PortOpen(inst.http_port));
  const auto log = inst.ServerLog();
  for (const char* step : {"Shutdown signal received", "Starting graceful shutdown...",
                           "Stopping managed Python service", "Graceful shutdown completed"}) {
    EXPECT_NE(log.find(step), std::string::npos) << step;
  }
}

// What a person reads in the server's log after a start, a few refused files and a stop: each
// start-up line once, the readiness wait with its unit, and no warning for what was no fault
// (the refusals, the checks the shutdown itself cuts short).
TEST(ServingTest, AGracefulRunLogsEachLineOnceWithUnitsAndNoFaultItDidNotHave) {
  Installation inst;
  // Checks every second, so one would meet the shutdown if the monitor still ran then.
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http", "PYTHON_HEALTH_CHECK_INTERVAL=1s"});
  VelmoProcess velmo(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr();

  auto init = HttpRequest(inst.http_port, "POST", "/mcp", kInitialize, kMCPHeaders);
  ASSERT_EQ(init.status, 200) << init.body;
  const auto headers = SessionHeaders(inst.http_port, init);
  constexpr int kRefused = 3;
  for (int i = 0; i < kRefused; ++i) {
    const fs::path file = inst.root() / ("image-" + std::to_string(i) + ".png");
    std::ofstream(file, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const nlohmann::json call = {
        {"jsonrpc", "2.0"},
        {"id", 10 + i},
        {"method", "tools/call"},
        {"params", {{"name", "ingest_file"}, {"arguments", {{"file_path", file.string()}}}}}};
    auto reply = HttpRequest(inst.http_port, "POST", "/mcp", call.dump(), headers);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // The refusals reached the log as the backend's error lines.
  ASSERT_TRUE(
      WaitUntil([&] { return CountOf(inst.ServerLog(), "Ingestion failed") >= kRefused; }, 30s))
      << inst.ServerLog();
  std::this_thread::sleep_for(1500ms);  // a health check or two

  velmo.Signal(SIGTERM);
  ASSERT_EQ(velmo.Wait(60s), 0) << velmo.Stderr();
  const auto log = inst.ServerLog();
  EXPECT_EQ(CountOf(log, "Logging initialized"), 1u) << log;
  EXPECT_EQ(CountOf(log, "Web UI routes registered"), 1u) << log;
  std::smatch ready;
  const std::regex readyLine(R"(Python service ready[^\n]*elapsed=([^ \n]+))");
  ASSERT_TRUE(std::regex_search(log, ready, readyLine)) << log;
  EXPECT_TRUE(std::regex_match(ready[1].str(), std::regex(R"([0-9.]+(ms|s)|[0-9]+m[0-9.]+s)")))
      << ready[1];
  EXPECT_EQ(CountOf(log, "Python process exited with errors"), 0u) << log;
  const auto shutdown = log.find("Starting graceful shutdown...");
  ASSERT_NE(shutdown, std::string::npos);
  EXPECT_EQ(log.find("Health check failed", shutdown), std::string::npos) << log.substr(shutdown);
  EXPECT_NE(log.find("Graceful shutdown completed", shutdown), std::string::npos);
}

}  // namespace
}  // namespace velmo::testing
