// JSON answers of console routes: compact, with "<", ">", "&", U+2028 and U+2029 written as
// escapes so the text is safe wherever a page puts it; invalid UTF-8 becomes U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include "http/handler.h"

namespace velmo::webui {

std::string safeJSON(const nlohmann::json& value);
// Content type "application/json"; trailingNewline adds one line feed after the object.
void writeJSON(http::Response& res, int status, const nlohmann::json& value,
               bool trailingNewline = false);

}  // namespace velmo::webui
