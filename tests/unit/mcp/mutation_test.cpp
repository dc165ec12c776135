// Seeded mutations of valid messages (byte flips, truncations, splices, type swaps) through the
// parser and a live session: every text must give a well-formed reply or none, never a crash.
#include <gtest/gtest.h>

#include <random>

#include "mcp/jsonrpc.h"
#include "sample_server.h"

namespace velmo::mcp {
namespace {

using json = nlohmann::json;

TEST(MutationTest, MutatedMessagesNeverBreakTheSession) {
  testing::SampleServer sample;
  sample.released = true;  // the waiting tool returns at once
  auto session = sample.server.NewSession(base::Context::Background());
  // The session is initialized with an untouched request first, so that later mutants can reach
  // the tools and resources.
  ASSERT_TRUE(session->Handle(*ParseMessage(testing::InitializeRequest())).has_value());
  const std::vector<std::string> seeds = {
      testing::InitializeRequest(),
      testing::Request(2, "tools/list"),
      testing::ToolCall(3, "echo", {{"text", "a"}, {"times", 2}}),
      testing::ToolCall(4, "wait", {{"tag", "t"}}),
      testing::Request(5, "resources/read", {{"uri", "resource://resources/a/b.md"}}),
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})",
      R"({"jsonrpc":"2.0","id":"x","result":{"ok":true}})",
  };
  // Fragments that change a value's type, leave brackets unbalanced, or bring in invalid UTF-8, a
  // lone surrogate or a number too large for 64 bits.
  const std::vector<std::string> splices = {"null", "[]", "{}", "\"\"", "-1", "1e308", "true", "\xff",
                                            "\"\\ud800\"", "{\"a\":", "]]]", "9999999999999999999999"};
  std::mt19937 rng(20261217);
  int replies = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // An edit may leave nothing, for instance a truncation at 0, and rng() % 0 would be undefined.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text[at] = static_cast<char>(rng() % 256); break;
        case 1: text.resize(at); break;
        case 2: text.insert(at, splices[rng() % splices.size()]); break;
        // erase stops at the end of the text when fewer bytes remain than asked for.
        case 3: text.erase(at, 1 + rng() % 8); break;
      }
    }
    auto message = ParseMessage(text);
    std::optional<std::string> reply;
    if (!message) {
      reply = message.error().Reply();
    } else {
      reply = session->Handle(*message);
      // Only a request is owed a reply; notifications and responses may be handled without one.
      if (message->kind == Message::Kind::Request) {
        ASSERT_TRUE(reply.has_value()) << text;
      }
    }
    if (!reply) continue;
    ++replies;
    // Parses without exceptions, so that a bad reply can be shown together with the text that
    // caused it.
    json parsed = json::parse(*reply, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text << "\n=> " << *reply;
    ASSERT_EQ(parsed["jsonrpc"], "2.0");
    ASSERT_TRUE(parsed.contains("id"));
    // Both sides are booleans, so this demands exactly one of result and error.
    ASSERT_NE(parsed.contains("result"), parsed.contains("error")) << *reply;
  }
  // Without these two checks the loop could pass while testing nothing.
  EXPECT_GT(replies, 0);
  EXPECT_GT(sample.echo_calls.load(), 0);  // some mutants were still valid calls
}

}  // namespace
}  // namespace velmo::mcp
