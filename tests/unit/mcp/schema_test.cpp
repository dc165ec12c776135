/*
 * Checks how one table of record fields drives three things: the JSON Schema that describes a
 * tool's input, the check of incoming arguments, and the filling of a C++ struct. The table goes
 * through DescribeInput, whose result holds the schema and also serves as the rules for
 * ValidateInput, while DecodeInput works from the table itself. Validation answers with an
 * optional refusal text, and decoding is exercised on arguments that those rules accept.
 */
#include "mcp/schema.h"

#include <gtest/gtest.h>

namespace velmo::mcp {
namespace {

using json = nlohmann::json;

// One member for each JSON type in play: string, integer, number and boolean. The initializers
// matter, because a property absent from the arguments is expected to read as 0 or false after
// decoding.
struct SearchInput {
  std::string query;
  int64_t top_k = 0;
  double score_threshold = 0;
  bool use_semantic = false;
};

// The fourth value marks a property as required. Rows that leave it out are optional, so "query"
// alone ends up in the schema's "required" list.
const InputSpec<SearchInput> kSearchSpec = {
    {"query", &SearchInput::query, "Search query", true},
    {"top_k", &SearchInput::top_k, "Number of results to return"},
    {"score_threshold", &SearchInput::score_threshold, "Minimum score"},
    {"use_semantic", &SearchInput::use_semantic, "Use semantic search"},
};

TEST(InputSchemaTest, DerivedFromTheFieldTable) {
  EXPECT_EQ(DescribeInput(kSearchSpec).schema, json::parse(R"({
    "type": "object",
    "properties": {
      "query": {"type": "string", "description": "Search query"},
      "top_k": {"type": "integer", "description": "Number of results to return"},
      "score_threshold": {"type": "number", "description": "Minimum score"},
      "use_semantic": {"type": "boolean", "description": "Use semantic search"}
    },
    "required": ["query"]
  })"));

  // Without fields, and in the next case without required ones, the "required" key is left out
  // altogether instead of holding an empty array.
  struct Empty {};
  EXPECT_EQ(DescribeInput(InputSpec<Empty>{}).schema, json::parse(R"({"type":"object","properties":{}})"));

  struct Optional {
    std::string label;
  };
  EXPECT_FALSE(DescribeInput(InputSpec<Optional>{{"label", &Optional::label, "Label"}}).schema.contains("required"));
}

TEST(InputSchemaTest, ValidationNamesTheOffendingProperty) {
  const InputRules rules = DescribeInput(kSearchSpec);
  struct Case {
    std::string arguments;
    std::string refusal;  // empty: accepted
  };
  // The integer rows probe the range of int64_t: 9223372036854775808 is one above the maximum and
  // is refused as a type error, just like 1e300 or the fraction 2.5.
  const Case cases[] = {
      {R"({"query":"q"})", ""},
      {R"({"query":"q","top_k":5,"score_threshold":0.5,"use_semantic":true})", ""},
      {R"({"query":"q","top_k":3.0})", ""},                   // a whole number written as a float
      {R"({"query":"q","score_threshold":1})", ""},           // an integer is a number
      {R"({"query":"q","top_k":-9223372036854775808})", ""},  // the smallest int64
      {R"({"query":"q","unknown":[1,2]})", ""},               // extra properties pass through
      {R"({})", R"(Invalid params: missing required property "query")"},
      {R"({"top_k":1})", R"(Invalid params: missing required property "query")"},
      {R"({"query":5})", R"(Invalid params: property "query" must be of type string)"},
      {R"({"query":null})", R"(Invalid params: property "query" must be of type string)"},
      {R"({"query":"q","top_k":"5"})", R"(Invalid params: property "top_k" must be of type integer)"},
      {R"({"query":"q","top_k":2.5})", R"(Invalid params: property "top_k" must be of type integer)"},
      {R"({"query":"q","top_k":9223372036854775808})", R"(Invalid params: property "top_k" must be of type integer)"},
      {R"({"query":"q","top_k":1e300})", R"(Invalid params: property "top_k" must be of type integer)"},
      {R"({"query":"q","top_k":true})", R"(Invalid params: property "top_k" must be of type integer)"},
      {R"({"query":"q","score_threshold":"0.5"})",
       R"(Invalid params: property "score_threshold" must be of type number)"},
      {R"({"query":"q","use_semantic":1})", R"(Invalid params: property "use_semantic" must be of type boolean)"},
      {R"({"query":"q","use_semantic":"true"})", R"(Invalid params: property "use_semantic" must be of type boolean)"},
      {R"([1,2])", "Invalid params: arguments must be an object"},
      {R"("q")", "Invalid params: arguments must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto refusal = ValidateInput(rules, json::parse(c.arguments));
    // Acceptance is an empty optional, which value_or turns into the empty string used in the
    // table.
    EXPECT_EQ(refusal.value_or(""), c.refusal);
  }
}

TEST(InputSchemaTest, DecodesIntoTheRecord) {
  // The parser holds 7.0 as a floating-point value, so decoding has to convert it to the integer
  // 7.
  SearchInput full = DecodeInput(
      kSearchSpec, json::parse(R"({"query":"tls","top_k":7.0,"score_threshold":0.25,"use_semantic":true})"));
  EXPECT_EQ(full.query, "tls");
  EXPECT_EQ(full.top_k, 7);
  EXPECT_DOUBLE_EQ(full.score_threshold, 0.25);
  EXPECT_TRUE(full.use_semantic);

  // The opposite conversion: the JSON integer 2 lands in a double member.
  SearchInput sparse = DecodeInput(kSearchSpec, json::parse(R"({"query":"x","score_threshold":2})"));
  EXPECT_EQ(sparse.top_k, 0);
  EXPECT_DOUBLE_EQ(sparse.score_threshold, 2.0);
  EXPECT_FALSE(sparse.use_semantic);
}

}  // namespace
}  // namespace velmo::mcp
