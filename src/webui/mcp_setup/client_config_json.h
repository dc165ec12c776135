// JSON reading and writing for the settings files of outside MCP clients, which hold the user's
// own data: members keep the file's order, integers keep their exact value at any size (one
// beyond 64 bits is kept as its digits, in a binary value that only encodeConfigJSON knows),
// comments and other non-JSON are refused with a message that says where, and the output is
// indented by two blanks with "<", ">", "&" written as \u escapes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::webui {

// Messages: "unexpected end of JSON input", "invalid character 'x' at line L, column C", ...
base::Result<nlohmann::ordered_json> parseConfigJSON(std::string_view text);

// No final line break. Never fails: parseConfigJSON gives only finite numbers.
std::string encodeConfigJSON(const nlohmann::ordered_json& value);

// Whether the text holds a // or /* comment outside its strings, as editors' settings files
// (JSON with comments) often do.
bool hasJSONComments(std::string_view text);

}  // namespace velmo::webui
