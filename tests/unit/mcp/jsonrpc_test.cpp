/*
 * Covers the JSON-RPC layer in both directions: text parsed into a message or an error, and
 * replies written back as text. Tables of cases go through ParseMessage, whose failures carry a
 * code and can produce their own reply. Ids travel as raw JSON text from parser to reply writer,
 * which is why they are compared as strings. The string escaper is checked against nlohmann's
 * output on chosen and random bytes.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace velmo::mcp {
namespace {

using json = nlohmann::json;

// The fields present decide the kind: a method with an id is a request, a method without one is a
// notification, and an id with a result or an error is a response, whose method stays empty.
TEST(ParseMessageTest, KindsIdsAndParams) {
  struct Case {
    std::string text;
    Message::Kind kind;
    std::string method;
    // Raw JSON text, so a string id keeps its quotes, and a notification, having no id, leaves it
    // empty.
    std::string id;  // as it must be echoed
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Message::Kind::Request, "ping", "1"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", Message::Kind::Request, "ping", R"("abc")"},
      {R"({"jsonrpc":"2.0","id":-7,"method":"ping"})", Message::Kind::Request, "ping", "-7"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"x"})", Message::Kind::Request, "x",
       "18446744073709551615"},
      // Numbers that do not survive a trip through a double come back as written.
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"x"})", Message::Kind::Request,
       "x", "123456789012345678901234567890"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"x"})", Message::Kind::Request, "x", "1.50"},
      {R"({"id":"q\"\u00e9","jsonrpc":"2.0","method":"x"})", Message::Kind::Request, "x", R"("q\"é")"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Message::Kind::Notification,
       "notifications/initialized", ""},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", Message::Kind::Response, "", "5"},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"m"}})", Message::Kind::Response, "", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = ParseMessage(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the message.
    ASSERT_TRUE(message.has_value()) << message.error().message;
    EXPECT_EQ(message->kind, c.kind);
    EXPECT_EQ(message->method, c.method);
    EXPECT_EQ(message->id, c.id);
  }
}

TEST(ParseMessageTest, ParamsAreKept) {
  auto message = ParseMessage(R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[1,2],"b":"x"}})");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->params, json::parse(R"({"a":[1,2],"b":"x"})"));
  auto bare = ParseMessage(R"({"jsonrpc":"2.0","id":1,"method":"m"})");
  ASSERT_TRUE(bare.has_value());
  // Absent params read as null, which keeps them distinct from an empty object.
  EXPECT_TRUE(bare->params.is_null());
}

// Malformed input of every kind gets an error reply; none of it may crash or hang the parser.
TEST(ParseMessageTest, MalformedInputGetsTheRightError) {
  struct Case {
    std::string name;
    std::string text;
    int code;
    // The id expected in the reply, as JSON text: null unless the text parsed and held a string or
    // number id.
    std::string id;
  };
  // Unclosed brackets: a parser that recursed once per level could run out of stack here.
  std::string deep(200000, '[');
  std::string huge_string = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(10 << 20, 'a') + R"("})";
  huge_string.pop_back();  // truncated: no closing brace
  // Text that can't be parsed gives kParseError with a null id. Text that parses but is no valid
  // message gives kInvalidRequest and still echoes a usable id, such as 3 when the version is
  // wrong. The binary case passes its length of 6 because its first byte is NUL, which would
  // otherwise end the string at once.
  const Case cases[] = {
      {"empty", "", kParseError, "null"},
      {"blank", "   ", kParseError, "null"},
      {"truncated", R"({"jsonrpc":"2.0","id":1,"meth)", kParseError, "null"},
      {"binary garbage", std::string("\x00\xff\xfe{\x01\x80", 6), kParseError, "null"},
      {"invalid utf-8 in a string", "{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\x28\",\"method\":\"x\"}", kParseError, "null"},
      {"trailing garbage", R"({"jsonrpc":"2.0","id":1,"method":"x"} x)", kParseError, "null"},
      {"deep nesting", deep, kParseError, "null"},
      {"ten megabytes truncated", huge_string, kParseError, "null"},
      // A number beyond any double: the JSON library refuses the whole text.
      {"id beyond a double", R"({"jsonrpc":"2.0","id":1e400,"method":"x"})", kParseError, "null"},
      {"number", "42", kInvalidRequest, "null"},
      {"string", R"("hello")", kInvalidRequest, "null"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, "null"},
      {"no version", R"({"id":3,"method":"ping"})", kInvalidRequest, "3"},
      {"wrong version", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", kInvalidRequest, "3"},
      {"version as number", R"({"jsonrpc":2.0,"id":3,"method":"ping"})", kInvalidRequest, "3"},
      {"method not a string", R"({"jsonrpc":"2.0","id":3,"method":7})", kInvalidRequest, "3"},
      {"params a string", R"({"jsonrpc":"2.0","id":3,"method":"x","params":"p"})", kInvalidRequest, "3"},
      {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, "null"},
      {"id bool", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalidRequest, "null"},
      {"id object", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", kInvalidRequest, "null"},
      {"no method, no result", R"({"jsonrpc":"2.0","id":3})", kInvalidRequest, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = ParseMessage(c.text);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().code, c.code);
    // Parsing the reply also proves it is valid JSON; json::parse throws if it is not.
    json reply = json::parse(message.error().Reply());
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    EXPECT_EQ(reply["id"].dump(), c.id);
    EXPECT_EQ(reply["error"]["code"], c.code);
    EXPECT_TRUE(reply["error"]["message"].is_string());
  }
}

// A message nests at most 128 levels (the message object itself is the first): one level more
// is a parse error even when the text is well formed, and brackets inside strings are text.
TEST(ParseMessageTest, NestingDeeperThanTheBoundIsAParseError) {
  // Builds a well-formed message of the given depth. For 128 that is the message, its params and
  // 126 arrays. The depth must be at least 2, since a negative array count would turn into a huge
  // string length. The text in around lands inside a string value.
  auto nested = [](int levels, const std::string& around = "") {
    // The message object and its params object are two levels; arrays make up the rest.
    const int arrays = levels - 2;
    return R"({"jsonrpc":"2.0","id":9,"method":"m","params":{"s":")" + around + R"(","a":)" +
           std::string(arrays, '[') + std::string(arrays, ']') + "}}";
  };
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"128 levels", nested(128), true},
      {"129 levels", nested(129), false},
      {"brackets in a string do not count", nested(128, std::string(500, '[')), true},
      {"four megabytes of nesting", nested(2'000'000), false},
      {"objects count as arrays do",
       R"({"jsonrpc":"2.0","id":9,"method":"m","params":)" + [] {
         // 128 objects inside the message object make 129 levels, one too many.
         std::string text;
         for (int i = 0; i < 128; ++i) text += R"({"k":)";
         text += "1";
         return text + std::string(128, '}');
       }() + "}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = ParseMessage(c.text);
    EXPECT_EQ(message.has_value(), c.accepted);
    if (!message) {
      EXPECT_EQ(message.error().code, kParseError);
      // The text does hold id 9, yet a message refused for its depth is answered with a null id.
      EXPECT_EQ(message.error().Reply(),
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    }
  }
}

TEST(RepliesTest, EchoIdAndCarryResultOrError) {
  EXPECT_EQ(json::parse(ResultReply("1.50", R"({"a":1})")),
            json::parse(R"({"jsonrpc":"2.0","id":1.50,"result":{"a":1}})"));
  // Searched in the raw text, because parsing the reply would turn this id into a double and hide
  // lost digits.
  EXPECT_NE(ResultReply("123456789012345678901234567890", "{}").find(R"("id":123456789012345678901234567890)"),
            std::string::npos);
  EXPECT_EQ(json::parse(ErrorReply(R"("x")", -32002, "Resource not found", {{"uri", "u"}})),
            json::parse(
                R"({"jsonrpc":"2.0","id":"x","error":{"code":-32002,"message":"Resource not found","data":{"uri":"u"}}})"));
  // An empty id is written as null, and without a data argument the error has no data key at all,
  // rather than a null one.
  json without_data = json::parse(ErrorReply("", kMethodNotFound, "nope"));
  EXPECT_TRUE(without_data["id"].is_null());
  EXPECT_FALSE(without_data["error"].contains("data"));
}

// The reply writer must give the same bytes as nlohmann's dump, invalid UTF-8 included.
TEST(AppendJsonStringTest, SameAsNlohmannDump) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw on
  // it.
  auto dump = [](const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  // Starting from a filled string shows that the writer appends and leaves what was there;
  // substr(6) then skips "prefix".
  auto append = [](const std::string& text) {
    std::string out = "prefix";
    AppendJsonString(out, text);
    return out.substr(6);
  };
  // No expected output is listed, as nlohmann's dump supplies it. The NUL case gives its length,
  // 9, or the string would stop after "nul ".
  const std::string cases[] = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("nul \0 mid", 9),
      "\x01\x1f\x7f",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",  // 2, 3 and 4 byte sequences
      "\xC3",                                          // truncated at the end
      "ab\xE2\x82",                                    // truncated 3-byte sequence
      "\xF0\x9F\x98",                                  // truncated 4-byte sequence
      "\x80 lone continuation",
      "\xC0\xAF overlong",
      "\xE0\x80\x80 overlong",
      "\xF0\x80\x80\x80 overlong",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 above max",
      "\xF5\xFF\xFE",
      "\xE2\x28\xA1 broken by ascii",
      "\xE2\x82\xE2\x82\xAC broken by a new lead",
      "\xC3\xA9\xC3",
      // Long plain runs between the bytes that need care, as in a tool's reply.
      "- `.md`: Markdown\n- `.py`: Python \"code\"\n\tcaf\xC3\xA9 \x80 end of a longer line\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(append(text), dump(text));
  }
  // Random bytes weighted towards UTF-8 lead and continuation bytes find the odd sequences.
  std::mt19937 rng(7);
  // The bytes sit on the borders of the UTF-8 rules. After 0xE0 the second byte must be at least
  // 0xA0, after 0xED at most 0x9F, after 0xF0 at least 0x90 and after 0xF4 at most 0x8F. 0xC0,
  // 0xF5 and 0xFF never occur in valid text.
  const unsigned char pool[] = {'a', '"', '\\', '\n', 0x01, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int n = 0; n < 20000; ++n) {
    // Lengths run from 0 to 11, so sequences are often cut off at the end.
    std::string text(rng() % 12, ' ');
    for (auto& c : text) c = static_cast<char>(pool[rng() % sizeof(pool)]);
    // ASSERT stops at the first mismatch instead of reporting up to 20000 of them.
    ASSERT_EQ(append(text), dump(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace velmo::mcp
