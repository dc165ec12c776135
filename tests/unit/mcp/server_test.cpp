/*
 * Drives the protocol server in process, without a transport: JSON text is parsed, handed to a
 * Session, and the reply is parsed again for comparison. The fixture gives its tests a session
 * that has already answered initialize, while the lifecycle tests make their own to watch the
 * steps before that. Tools and resources come from SampleServer, whose counters show which
 * handlers ran and whose released flag lets blocked calls finish. The reply is the return value of
 * Handle, so tests that must act during a call run it on another thread.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "sample_server.h"

namespace velmo::mcp {
namespace {

using json = nlohmann::json;
using testing::InitializeRequest;
using testing::kInitializedNotification;
using testing::Request;
using testing::SampleServer;
using testing::ToolCall;

// Sends one message text through a session; gives the parsed reply, null when there is none.
json Send(Session& session, const std::string& text) {
  auto message = ParseMessage(text);
  // A text that does not parse never reaches the session; the parse error itself supplies the
  // reply.
  if (!message) return json::parse(message.error().Reply());
  auto reply = session.Handle(*message);
  // A default json is null, so is_null() in the tests means that nothing was sent back, which
  // differs from a reply with an empty result.
  return reply ? json::parse(*reply) : json();
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = sample.server.NewSession(base::Context::Background());
    // The initialized notification is not sent here, so the tests on this fixture also show that a
    // successful initialize is enough to unlock the other methods.
    ASSERT_TRUE(Send(*session, InitializeRequest()).contains("result"));
  }
  json Call(const std::string& name, const json& arguments, int id = 9) {
    return Send(*session, ToolCall(id, name, arguments));
  }

  // Declared before the session that its server creates, so it is destroyed after it.
  SampleServer sample;
  std::shared_ptr<Session> session;
};

TEST(VersionTest, NegotiatesTheClientsVersionOrTheNewest) {
  const std::pair<std::string, std::string> cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
      {"2024-10-07", "2025-11-25"},
  };
  // A version the server does not know, be it newer, older or empty, is answered with 2025-11-25.
  // For "2024-10-07" the two strings differ, so IsSupportedVersion has to be false; for
  // "2025-06-18" they match and it has to be true.
  for (const auto& [asked, answered] : cases) {
    EXPECT_EQ(NegotiateVersion(asked), answered) << asked;
    EXPECT_EQ(IsSupportedVersion(asked), asked == answered) << asked;
  }
}

TEST(LifecycleTest, InitializeAnswersInfoCapabilitiesAndVersion) {
  SampleServer sample;
  auto session = sample.server.NewSession(base::Context::Background());
  json reply = Send(*session, InitializeRequest(1, "2099-01-01"));
  EXPECT_EQ(reply["id"], 1);
  const json& result = reply["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-11-25");
  EXPECT_EQ(result["serverInfo"], json::parse(R"({"name":"sample","version":"v1.2.3"})"));
  EXPECT_TRUE(result["capabilities"].contains("tools"));
  EXPECT_TRUE(result["capabilities"].contains("resources"));
  EXPECT_EQ(result["instructions"], "Use the tools.");
  EXPECT_EQ(session->protocol_version(), "2025-11-25");

  // Empty instructions are left out of the result instead of being sent as an empty string.
  Server quiet({"q", "1", ""}, logging::Logger());
  auto other = quiet.NewSession(base::Context::Background());
  EXPECT_FALSE(Send(*other, InitializeRequest())["result"].contains("instructions"));
}

TEST(LifecycleTest, OnlyInitializeAndPingBeforeInitialization) {
  SampleServer sample;
  auto session = sample.server.NewSession(base::Context::Background());
  EXPECT_EQ(Send(*session, Request(1, "ping"))["result"], json::object());
  for (std::string method : {"tools/list", "tools/call", "resources/read", "resources/templates/list"}) {
    json reply = Send(*session, Request(2, method));
    EXPECT_EQ(reply["error"]["code"], kInvalidRequest) << method;
  }
  // A refused initialize leaves the session as it was, so the valid one below still succeeds on
  // the same session. Once one has succeeded, a further initialize is itself an invalid request.
  EXPECT_EQ(Send(*session, Request(3, "initialize", {{"capabilities", json::object()}}))["error"]["code"],
            kInvalidParams);
  EXPECT_FALSE(session->initialized());
  EXPECT_TRUE(Send(*session, InitializeRequest(4))["result"].is_object());
  EXPECT_TRUE(Send(*session, kInitializedNotification).is_null());
  EXPECT_EQ(Send(*session, InitializeRequest(5))["error"]["code"], kInvalidRequest);
  EXPECT_TRUE(Send(*session, Request(6, "tools/list"))["result"].is_object());
}

TEST_F(SessionTest, UnknownMethodsAndMessagesWithoutReplies) {
  EXPECT_EQ(Send(*session, Request(1, "prompts/list"))["error"]["code"], kMethodNotFound);
  EXPECT_TRUE(Send(*session, R"({"jsonrpc":"2.0","method":"notifications/whatever"})").is_null());
  // This is a response and not a request: it has an id but no method, and it is dropped without an
  // error reply.
  EXPECT_TRUE(Send(*session, R"({"jsonrpc":"2.0","id":77,"result":{}})").is_null());
}

TEST_F(SessionTest, ListsToolsWithTheirSchemas) {
  json tools = Send(*session, Request(2, "tools/list"))["result"]["tools"];
  // The indexes below depend on a stable list order, with echo first and boom last.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[0]["description"], "Repeats a text.");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], json::array({"text"}));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["times"]["type"], "integer");
  EXPECT_EQ(tools[2]["name"], "boom");
  EXPECT_EQ(tools[2]["inputSchema"], json::parse(R"({"type":"object","properties":{}})"));
}

TEST_F(SessionTest, CallReturnsContentStructuredContentAndErrorFlag) {
  // The text is upper-cased and repeated twice, so "ab" becomes "ABAB", which has to appear in
  // both the content and the structured part.
  json reply = Call("echo", {{"text", "ab"}, {"times", 2}, {"shout", true}});
  EXPECT_EQ(reply["id"], 9);
  EXPECT_EQ(reply["result"], json::parse(R"({
    "content": [{"type": "text", "text": "ABAB"}],
    "structuredContent": {"text": "ABAB", "times": 2},
    "isError": false
  })"));

  // Set before the call because Call runs on this thread: if the handler blocked, nothing would be
  // left to release it.
  sample.released = true;
  json waited = Call("wait", json::object());
  // The handler appends the tag to "released "; no tag was given, hence the trailing blank.
  EXPECT_EQ(waited["result"]["content"][0]["text"], "released ");
  EXPECT_FALSE(waited["result"].contains("structuredContent"));

  // Absent arguments are an empty object: fine for a tool without required properties.
  json no_args = Send(*session, Request(3, "tools/call", {{"name", "wait"}}));
  EXPECT_EQ(no_args["result"]["isError"], false);
}

TEST_F(SessionTest, RefusedCallsNeverReachTheHandler) {
  struct Case {
    json params;
    std::string message_part;
  };
  // The second member must occur somewhere in the error message, so that a client learns which
  // property or name was refused.
  const Case cases[] = {
      {{{"name", "echo"}, {"arguments", json::object()}}, R"("text")"},
      {{{"name", "echo"}, {"arguments", {{"text", 1}}}}, R"("text")"},
      {{{"name", "echo"}, {"arguments", {{"text", "a"}, {"times", 1.5}}}}, R"("times")"},
      {{{"name", "echo"}, {"arguments", {{"text", "a"}, {"shout", "yes"}}}}, R"("shout")"},
      {{{"name", "echo"}, {"arguments", "text"}}, "arguments"},
      {{{"name", "nope"}, {"arguments", json::object()}}, "nope"},
      {{{"name", 5}}, "name"},
      {{{"arguments", json::object()}}, "name"},
      {json::array({1}), "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    json reply = Send(*session, Request(4, "tools/call", c.params));
    EXPECT_EQ(reply["id"], 4);
    EXPECT_EQ(reply["error"]["code"], kInvalidParams);
    EXPECT_NE(reply["error"]["message"].get<std::string>().find(c.message_part), std::string::npos)
        << reply["error"]["message"];
  }
  // The error code alone would not show that the handler was skipped; the counter does.
  EXPECT_EQ(sample.echo_calls.load(), 0);
}

TEST_F(SessionTest, ThrowingHandlerGivesInternalErrorAndTheSessionGoesOn) {
  EXPECT_EQ(Call("boom", json::object())["error"]["code"], kInternalError);
  EXPECT_EQ(Call("echo", {{"text", "still here"}})["result"]["content"][0]["text"], "still here");
}

TEST_F(SessionTest, InvalidUtf8FromAHandlerDoesNotBreakTheReply) {
  Server server({"s", "1", ""}, logging::Logger());
  server.AddTool<testing::Empty>("bad", "", {}, [](const base::Context::Ptr&, const testing::Empty&) {
    // The bytes 0xff and 0xfe never occur in UTF-8, and 0xc3 needs a continuation byte, which 0x28
    // is not. By default nlohmann::json throws when it dumps such strings, so the reply must be
    // written in a way that tolerates them. Send parses the reply, which shows that it is still
    // valid JSON.
    ToolResult r = ToolResult::Text("ok \xff\xfe end");
    r.structured = json{{"k", "\xc3\x28"}};
    return r;
  });
  auto s = server.NewSession(base::Context::Background());
  Send(*s, InitializeRequest());
  json reply = Send(*s, Request(2, "tools/call", {{"name", "bad"}}));
  EXPECT_TRUE(reply["result"]["content"][0]["text"].get<std::string>().starts_with("ok "));
}

TEST_F(SessionTest, CancelledNotificationCancelsTheMatchingCallOnly) {
  // Starts with a value, so the later check passes only if Handle really returned an empty
  // optional.
  std::optional<std::string> cancelled_reply = "unset";
  std::optional<std::string> other_reply;
  std::thread first([&] {
    cancelled_reply = session->Handle(*ParseMessage(ToolCall(10, "wait", {{"tag", "a"}})));
  });
  std::thread second([&] {
    other_reply = session->Handle(*ParseMessage(ToolCall(11, "wait", {{"tag", "b"}})));
  });
  // Both calls have to be inside their handlers before the notification goes out, or it could
  // arrive before request 10 is known.
  sample.AwaitWaiting(2);
  EXPECT_TRUE(Send(*session, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":10}})").is_null());
  // The thread writes cancelled_reply without a lock, so it may be read only after the join.
  first.join();
  EXPECT_FALSE(cancelled_reply.has_value());  // a cancelled request gets no reply
  EXPECT_EQ(sample.cancelled.load(), 1);
  // Call 11 was still blocked when the count was checked, so the single cancellation belongs to
  // call 10 alone.
  sample.released = true;
  second.join();
  ASSERT_TRUE(other_reply.has_value());
  EXPECT_EQ(json::parse(*other_reply)["result"]["content"][0]["text"], "released b");
}

TEST_F(SessionTest, ClosingTheSessionCancelsItsCalls) {
  std::thread call([&] { Call("wait", json::object()); });
  sample.AwaitWaiting(1);
  // The released flag stays false, so the join below returns only because closing cancels the
  // handler.
  session->Close();
  call.join();
  EXPECT_EQ(sample.cancelled.load(), 1);
}

TEST_F(SessionTest, ResourcesAreListedAndReadThroughTheTemplate) {
  EXPECT_EQ(Send(*session, Request(1, "resources/list"))["result"], json::parse(R"({"resources":[]})"));
  EXPECT_EQ(Send(*session, Request(2, "resources/templates/list"))["result"], json::parse(R"({
    "resourceTemplates": [{"uriTemplate": "resource://resources/{path}", "name": "resources",
                           "description": "Markdown resources.", "mimeType": "text/markdown"}]
  })"));

  json read = Send(*session, Request(3, "resources/read", {{"uri", "resource://resources/guides/setup.md"}}));
  EXPECT_EQ(read["result"], json::parse(R"({"contents":[{"uri":"resource://resources/guides/setup.md",
    "mimeType":"text/markdown","text":"# resource://resources/guides/setup.md"}]})"));

  // The handler's own error and a URI no template matches both come back with code and data.
  for (std::string uri : {"resource://resources/missing.md", "file:///etc/passwd", "resource://resources/"}) {
    // All three URIs, including the one with nothing in place of {path}, must give the same error
    // object, with the requested URI repeated in its data.
    json reply = Send(*session, Request(4, "resources/read", {{"uri", uri}}));
    EXPECT_EQ(reply["error"], json({{"code", -32002}, {"message", "Resource not found"}, {"data", {{"uri", uri}}}}))
        << uri;
  }
  // A uri that is not a string is a fault in the parameters and not a missing resource.
  EXPECT_EQ(Send(*session, Request(5, "resources/read", {{"uri", 5}}))["error"]["code"], kInvalidParams);
}

}  // namespace
}  // namespace velmo::mcp
