// This server's entry in the settings file of an outside MCP client (Claude Desktop, VS Code):
// where the file lives, what the entry holds, and the read-merge-write that puts it in while
// keeping everything else the file holds, in the file's own order. One lock per file (after
// following links), so two applies in this process never interleave; the write replaces the
// file atomically; a file that cannot be read, is not a JSON object or has comments is left
// byte for byte as it was, and so is one that (after following links) belongs to another
// user; an existing file keeps its mode.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::webui {

enum class MCPClient { ClaudeDesktop, VSCode };

// The client's settings file below the user's settings folder.
std::string clientConfigPath(MCPClient client, std::string_view configDir);

// The "velmo" entry for the transport ("http" or "stdio"), members in the page's order.
nlohmann::ordered_json mcpEntry(MCPClient client, std::string_view transport, std::string_view url,
                                std::string_view program);

// Puts the entry under "mcpServers" (Claude Desktop) or "mcp" then "servers" (VS Code),
// replacing an earlier "velmo" whole in its place, or adding it last; a member of another kind
// on the way becomes an object.
void mergeMCPEntry(nlohmann::ordered_json& settings, MCPClient client,
                   const nlohmann::ordered_json& entry);

// The entry in its frame, as a person pastes it into the file by hand.
std::string mcpEntrySnippet(MCPClient client, const nlohmann::ordered_json& entry);

enum class PutOutcome {
  Written,
  LeftForComments,  // the file has comments, which a rewrite would drop: nothing was written
};

// Reads, merges and writes the file. Error texts are ready to show the user.
base::Result<PutOutcome> putMCPEntry(const std::string& path, MCPClient client,
                                     const nlohmann::ordered_json& entry);

}  // namespace velmo::webui
