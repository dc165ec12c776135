// Typed reads of the backend's structured replies. A missing key or a value of another type
// gives nothing, so callers keep their defaults; numbers become int64 by dropping the fraction,
// clamped to the int64 range, with NaN as 0 (no undefined conversion whatever the backend sends).
// Also the text a reply that reports an error explains itself with.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmo.pb.h"

namespace velmo::webui {

int64_t toInt64(double value);

std::optional<double> numberField(const google::protobuf::Struct& s, std::string_view key);
std::optional<int64_t> intField(const google::protobuf::Struct& s, std::string_view key);
std::optional<std::string> stringField(const google::protobuf::Struct& s, std::string_view key);
std::optional<bool> boolField(const google::protobuf::Struct& s, std::string_view key);
const google::protobuf::Struct* objectField(const google::protobuf::Struct& s,
                                            std::string_view key);
const google::protobuf::ListValue* listField(const google::protobuf::Struct& s,
                                             std::string_view key);

// The reply's error, else its text, else fallback.
std::string replyError(const velmo::v1::ToolResponse& reply, std::string_view fallback = "");

}  // namespace velmo::webui
