// Input records seen as JSON: the rules a field table implies (the published JSON Schema and
// the argument check), and the decoder that fills a record from checked arguments. Both come
// from the same table, so the schema a client sees is exactly what the server enforces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/tool.h"

namespace velmo::mcp {

enum class JsonKind { String, Integer, Number, Boolean };

struct InputRule {
  std::string key;
  JsonKind kind;
  bool required;
};

struct InputRules {
  std::vector<InputRule> rules;
  nlohmann::json schema;  // {"type":"object","properties":{...},"required":[...]}
};

InputRules MakeInputRules(std::vector<InputRule> rules, const std::vector<std::string>& descriptions);

// Checks an arguments object; gives the refusal text (naming the property) when it does not fit.
std::optional<std::string> ValidateInput(const InputRules& rules, const nlohmann::json& arguments);

template <class Record>
InputRules DescribeInput(const InputSpec<Record>& spec) {
  std::vector<InputRule> rules;
  std::vector<std::string> descriptions;
  rules.reserve(spec.size());
  descriptions.reserve(spec.size());
  for (const auto& field : spec) {
    JsonKind kind = std::visit(
        [](auto member) {
          using T = std::remove_cvref_t<decltype(std::declval<Record&>().*member)>;
          if constexpr (std::is_same_v<T, std::string>) return JsonKind::String;
          else if constexpr (std::is_same_v<T, int64_t>) return JsonKind::Integer;
          else if constexpr (std::is_same_v<T, double>) return JsonKind::Number;
          else return JsonKind::Boolean;
        },
        field.member);
    rules.push_back({field.key, kind, field.required});
    descriptions.push_back(field.description);
  }
  return MakeInputRules(std::move(rules), descriptions);
}

// Fills a record from arguments that passed ValidateInput; absent properties keep their zero
// value.
template <class Record>
Record DecodeInput(const InputSpec<Record>& spec, const nlohmann::json& arguments) {
  Record record{};
  if (!arguments.is_object()) return record;
  for (const auto& field : spec) {
    auto it = arguments.find(field.key);
    if (it == arguments.end()) continue;
    const nlohmann::json& value = *it;
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(record.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (value.is_string()) record.*member = value.template get_ref<const std::string&>();
          } else if constexpr (std::is_same_v<T, int64_t>) {
            if (value.is_number_integer()) record.*member = value.template get<int64_t>();
            else if (value.is_number()) record.*member = static_cast<int64_t>(value.template get<double>());
          } else if constexpr (std::is_same_v<T, double>) {
            if (value.is_number()) record.*member = value.template get<double>();
          } else {
            if (value.is_boolean()) record.*member = value.template get<bool>();
          }
        },
        field.member);
  }
  return record;
}

}  // namespace velmo::mcp
