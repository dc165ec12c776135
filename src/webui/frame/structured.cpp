/*
 * Looks up a key in a protobuf Struct and hands the value back only if it has the kind asked for.
 * The typed readers share one lookup, field, and differ in the kind they pass and the member they
 * read; intField goes through numberField and toInt64.
 */
#include "webui/frame/structured.h"

#include <cmath>
#include <limits>

namespace velmo::webui {

namespace {

// The pointer refers into s, so it is valid only while s lives and stays unchanged; objectField
// and listField pass such pointers on.
const google::protobuf::Value* field(const google::protobuf::Struct& s, std::string_view key,
                                     google::protobuf::Value::KindCase kind) {
  auto it = s.fields().find(std::string(key));
  if (it == s.fields().end() || it->second.kind_case() != kind) return nullptr;
  return &it->second;
}

}  // namespace

int64_t toInt64(double value) {
  // Comes first because a NaN fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  // -2^63 itself fits, so this test is strict while the upper one is not.
  if (value < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

std::optional<double> numberField(const google::protobuf::Struct& s, std::string_view key) {
  if (auto* v = field(s, key, google::protobuf::Value::kNumberValue)) return v->number_value();
  return std::nullopt;
}

std::optional<int64_t> intField(const google::protobuf::Struct& s, std::string_view key) {
  // 2.9 gives 2 and -2.9 gives -2.
  if (auto n = numberField(s, key)) return toInt64(*n);
  return std::nullopt;
}

std::optional<std::string> stringField(const google::protobuf::Struct& s, std::string_view key) {
  if (auto* v = field(s, key, google::protobuf::Value::kStringValue)) return v->string_value();
  return std::nullopt;
}

std::optional<bool> boolField(const google::protobuf::Struct& s, std::string_view key) {
  if (auto* v = field(s, key, google::protobuf::Value::kBoolValue)) return v->bool_value();
  return std::nullopt;
}

const google::protobuf::Struct* objectField(const google::protobuf::Struct& s,
                                            std::string_view key) {
  if (auto* v = field(s, key, google::protobuf::Value::kStructValue)) return &v->struct_value();
  return nullptr;
}

const google::protobuf::ListValue* listField(const google::protobuf::Struct& s,
                                             std::string_view key) {
  if (auto* v = field(s, key, google::protobuf::Value::kListValue)) return &v->list_value();
  return nullptr;
}

std::string replyError(const velmo::v1::ToolResponse& reply, std::string_view fallback) {
  if (!reply.error().empty()) return reply.error();
  if (!reply.text().empty()) return reply.text();
  return std::string(fallback);
}

}  // namespace velmo::webui
