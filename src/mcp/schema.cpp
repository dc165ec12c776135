/*
 * Puts one list of input rules to two uses: MakeInputRules renders it as a JSON Schema, and
 * ValidateInput checks arguments against it through Fits. TypeName gives the type word to both, so
 * a refusal names the same type as the schema. Arguments that no rule names are not looked at.
 */
#include "mcp/schema.h"

#include <cmath>
#include <limits>

namespace velmo::mcp {
namespace {

using json = nlohmann::json;

const char* TypeName(JsonKind kind) {
  switch (kind) {
    case JsonKind::String: return "string";
    case JsonKind::Integer: return "integer";
    case JsonKind::Number: return "number";
    case JsonKind::Boolean: return "boolean";
  }
  return "string";
}

// A whole number that fits the record's 64-bit member; 3.0 counts, as JSON Schema says.
bool IsInteger(const json& value) {
  // is_number_integer is also true for unsigned values, which may exceed the signed range:
  // 9223372036854775807 passes, 9223372036854775808 does not.
  if (value.is_number_integer()) {
    return !value.is_number_unsigned() ||
           value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  if (!value.is_number_float()) return false;
  double d = value.get<double>();
  // 2^63 itself does not fit; every double below it that is whole does.
  return std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
         d < 9223372036854775808.0;
}

bool Fits(JsonKind kind, const json& value) {
  switch (kind) {
    case JsonKind::String: return value.is_string();
    case JsonKind::Integer: return IsInteger(value);
    case JsonKind::Number: return value.is_number();
    case JsonKind::Boolean: return value.is_boolean();
  }
  return false;
}

}  // namespace

InputRules MakeInputRules(std::vector<InputRule> rules, const std::vector<std::string>& descriptions) {
  json properties = json::object();
  json required = json::array();
  for (size_t i = 0; i < rules.size(); ++i) {
    // Descriptions pair with rules by index; a rule past the end of that list gets an empty one.
    properties[rules[i].key] = {{"type", TypeName(rules[i].kind)},
                                {"description", i < descriptions.size() ? descriptions[i] : ""}};
    if (rules[i].required) required.push_back(rules[i].key);
  }
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return InputRules{std::move(rules), std::move(schema)};
}

std::optional<std::string> ValidateInput(const InputRules& rules, const json& arguments) {
  if (!arguments.is_object()) return "Invalid params: arguments must be an object";
  for (const auto& rule : rules.rules) {
    auto it = arguments.find(rule.key);
    if (it == arguments.end()) {
      if (rule.required) return "Invalid params: missing required property \"" + rule.key + "\"";
      continue;
    }
    // A property that is present but null is checked like the rest and fits no kind, so even an
    // optional one is refused.
    if (!Fits(rule.kind, *it)) {
      return "Invalid params: property \"" + rule.key + "\" must be of type " + TypeName(rule.kind);
    }
  }
  return std::nullopt;
}

}  // namespace velmo::mcp
