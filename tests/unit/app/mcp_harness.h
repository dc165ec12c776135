// Drives a real MCP server session in-process: initialize once, then one request at a time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "mcp/jsonrpc.h"
#include "mcp/server.h"

namespace velmo::app::testing {

// The session is opened by the first Request, not by the constructor, so tools and resources can
// be registered through server() beforehand.
class McpHarness {
 public:
  McpHarness() : server_(mcp::Server::Info{"velmo-test", "0.0.0", ""}, logging::Logger()) {}

  mcp::Server& server() { return server_; }

  // The whole reply object of one request.
  nlohmann::json Request(const std::string& method, const nlohmann::json& params) {
    // The handshake goes through Send and takes id 1, so the caller's first request carries id 2.
    if (!session_) {
      session_ = server_.NewSession(base::Context::Background());
      Send("initialize", {{"protocolVersion", "2025-06-18"},
                          {"capabilities", nlohmann::json::object()},
                          {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
      // A notification has no id and gets no reply, so it goes straight to Handle; Send would
      // record a test failure for the missing reply.
      auto note = mcp::ParseMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
      session_->Handle(*note);
    }
    return Send(method, params);
  }

  // The result of tools/call (asserting there is one).
  nlohmann::json CallTool(const std::string& name, const nlohmann::json& arguments) {
    auto reply = Request("tools/call", {{"name", name}, {"arguments", arguments}});
    // EXPECT, since ASSERT_* cannot be used in a function that returns a value. An error reply is
    // recorded as a failure and yields an empty object.
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.value("result", nlohmann::json::object());
  }

 private:
  nlohmann::json Send(const std::string& method, const nlohmann::json& params) {
    nlohmann::json request = {
        {"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    auto message = mcp::ParseMessage(request.dump());
    EXPECT_TRUE(message);
    auto reply = session_->Handle(*message);
    EXPECT_TRUE(reply);
    // Without a reply the caller gets JSON null.
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
  }

  mcp::Server server_;
  std::shared_ptr<mcp::Session> session_;
  int id_ = 0;
};

}  // namespace velmo::app::testing
