// The MCP set-up page ("/ui/mcp") and its two apply actions, which write this server's entry
// into Claude Desktop's configuration or VS Code's user settings for the current user and
// answer with a small result and a toast event (always status 200, so htmx swaps errors too).
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "http/handler.h"
#include "webui/frame/console.h"
#include "webui/mcp_setup/mcp_view.h"

namespace velmo::webui {

class ConsoleRoutes;

void mcpPageHandler(const http::Request& req, http::Response& res, const Console& c);
// Query parameter transport: "stdio", or anything else for "http".
void applyClaudeDesktopHandler(const http::Request& req, http::Response& res, const Console& c);
void applyVSCodeHandler(const http::Request& req, http::Response& res, const Console& c);

// The result fragment and its HX-Trigger toast; errors pass through applyErrorGuidance.
void writeApplyResult(http::Response& res, bool success, std::string_view message);
// A file that is not rewritten: why, and the entry to paste into it by hand, with a warning toast.
void writeApplyByHand(http::Response& res, std::string_view message, std::string_view snippet);
// The message with a hint for the failures a user can act on appended.
std::string applyErrorGuidance(std::string_view message);

// "http://host:port/path"; an IPv6 host in brackets, the path with a leading "/".
std::string mcpURL(const config::Config& cfg);
// The running program's full path; when the system cannot tell, RootDir/bin/velmo.
std::string velmoProgramPath(const config::Config& cfg);
views::MCPPageData buildMCPPageData(const config::Config& cfg, const std::string& programPath);

void addMCPRoutes(ConsoleRoutes& routes);

}  // namespace velmo::webui
