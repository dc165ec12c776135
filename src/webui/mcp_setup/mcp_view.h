// The "MCP Connect" page: how an outside MCP client reaches this server (HTTP URL, stdio
// command, configured transport) and, per transport, the snippets for Claude Desktop, Claude
// Code and VS Code with buttons that post the entry into the client's own settings file.
// Also the small result the apply buttons swap in.
#pragma once

#include <string>
#include <string_view>

#include "webui/frame/html.h"

namespace velmo::webui::views {

struct MCPPageData {
  std::string MCPURL;
  std::string Transport;  // the configured transport text, as stored
  std::string VelmoPath;  // the server program's full path, as it is
  std::string ClaudeDesktopHTTP;
  std::string ClaudeDesktopStdio;
  std::string ClaudeCodeHTTP;
  std::string ClaudeCodeStdio;
  std::string VSCodeHTTP;
  std::string VSCodeStdio;
  // The files the apply buttons write on this machine; empty when no settings folder is known.
  std::string ClaudeDesktopConfigPath;
  std::string VSCodeSettingsPath;
};

// The command that starts the server for a stdio client, as a user would paste it.
std::string stdioCommand(std::string_view velmoPath);

void MCPPage(Html& w, const MCPPageData& d);

// The answer of an apply that left the file alone for the person to edit: the reason, then the
// entry to paste as a copyable code block.
void ApplyByHand(Html& w, std::string_view message, std::string_view snippet);

}  // namespace velmo::webui::views
