/*
 * Serves the MCP page and the two apply actions that write this server's entry into a client's
 * settings file. Page and applies both take their values from mcpURL and velmoProgramPath, so they
 * name the same address and program. An apply builds the entry, hands it to putMCPEntry and ends
 * in one reply, through writeApplyResult or, when the file has comments, writeApplyByHand. Either
 * reply pairs an HTML fragment with a toast in the HX-Trigger header.
 */
#include "webui/mcp_setup/mcp_handlers.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/shell_quote.h"
#include "base/text.h"
#include "platform/executable_path.h"
#include "platform/user_config_dir.h"
#include "webui/frame/apply_result_view.h"
#include "webui/frame/console_routes.h"
#include "webui/frame/layout_view.h"
#include "webui/frame/reply.h"
#include "webui/mcp_setup/client_config.h"

namespace velmo::webui {

namespace {

using json = nlohmann::json;

// A value between double quotes for a snippet: backslashes, quotes and control characters
// escaped, so a path or URL holding them still gives valid JSON.
std::string jsonQuoted(std::string_view value) {
  // The result brings its own double quotes. Non-ASCII text stays readable, and invalid UTF-8
  // becomes the replacement character, where the default handler would throw.
  return json(std::string(value)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void applyHandler(const http::Request& req, http::Response& res, const Console& c,
                  MCPClient client) {
  std::string transport = req.get_param_value("transport");
  // Anything but "stdio", an empty value included, counts as "http", so the entry and the log see
  // just these two.
  if (transport != "stdio") transport = "http";

  const auto configDir = platform::UserConfigDir();
  if (!configDir) return writeApplyResult(res, false, "APPDATA environment variable is not set");
  const std::string path = clientConfigPath(client, *configDir);
  const auto entry = mcpEntry(client, transport, mcpURL(c.cfg), velmoProgramPath(c.cfg));
  auto put = putMCPEntry(path, client, entry);
  if (!put) return writeApplyResult(res, false, put.error().message);
  if (*put == PutOutcome::LeftForComments) {
    const std::string why = path +
                            " has comments, which Velmo does not rewrite: the file is left as it "
                            "was. Add this entry to it by hand:";
    // The snippet is made from the very entry the write would have used.
    return writeApplyByHand(res, why, mcpEntrySnippet(client, entry));
  }

  const bool claude = client == MCPClient::ClaudeDesktop;
  c.logger.Info()
      .Str("config_path", path)
      .Str("transport", transport)
      .Msg(claude ? "Applied Velmo entry to Claude Desktop config"
                  : "Applied Velmo entry to VS Code user settings");
  writeApplyResult(res, true,
                   claude ? "Done! Restart Claude Desktop to load the changes."
                          : "Done! Reload VS Code window to activate.");
}

}  // namespace

std::string mcpURL(const config::Config& cfg) {
  std::string host = cfg.ServerHost;
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  std::string path = cfg.ServerPath;
  // An empty path becomes "/".
  if (!path.starts_with('/')) path.insert(0, "/");
  return "http://" + host + ":" + std::to_string(cfg.ServerPort) + path;
}

std::string velmoProgramPath(const config::Config& cfg) {
  // The running program's own path comes first; a failed or empty lookup falls back to bin/velmo
  // under RootDir.
  if (auto exe = platform::ExecutablePath(); exe && !exe->empty()) return *exe;
  return base::JoinPath(base::JoinPath(cfg.RootDir, "bin"), "velmo");
}

views::MCPPageData buildMCPPageData(const config::Config& cfg, const std::string& programPath) {
  const std::string url = mcpURL(cfg);
  // Quoted for the JSON snippets, which therefore add no quotes around these values. The shell
  // commands below start from the raw values, since ShellQuote follows other rules.
  const std::string jsonURL = jsonQuoted(url);
  const std::string jsonPath = jsonQuoted(programPath);
  views::MCPPageData d;
  d.MCPURL = url;
  d.Transport = cfg.ServerTransport;
  d.VelmoPath = programPath;
  d.ClaudeDesktopHTTP =
      "{\n  \"mcpServers\": {\n    \"velmo\": {\n      \"url\": " + jsonURL + "\n    }\n  }\n}";
  // Spelled out as text because this file's json type sorts members by name, which would put
  // "args" before "command".
  d.ClaudeDesktopStdio =
      "{\n  \"mcpServers\": {\n    \"velmo\": {\n      \"command\": " + jsonPath +
      ",\n      \"args\": [\"--transport\", \"stdio\"]\n    }\n  }\n}";
  d.ClaudeCodeHTTP = "claude mcp add --transport http velmo " + base::ShellQuote(url);
  // The "--" ends the options of claude itself; without it, claude would take --transport as its
  // own instead of passing it to the program.
  d.ClaudeCodeStdio =
      "claude mcp add velmo " + base::ShellQuote(programPath) + " -- --transport stdio";
  d.VSCodeHTTP =
      "{\n  \"servers\": {\n    \"velmo\": {\n      \"url\": " + jsonURL + "\n    }\n  }\n}";
  d.VSCodeStdio =
      "{\n  \"servers\": {\n    \"velmo\": {\n      \"type\": \"stdio\",\n"
      "      \"command\": " +
      jsonPath + ",\n      \"args\": [\"--transport\", \"stdio\"]\n    }\n  }\n}";
  return d;
}

// Without a settings folder the page still renders, with the two file paths left unset, whereas
// applyHandler answers with an error.
void mcpPageHandler(const http::Request&, http::Response& res, const Console& c) {
  auto data = buildMCPPageData(c.cfg, velmoProgramPath(c.cfg));
  // The same folder the apply buttons write under, so the page names the files they write.
  if (const auto configDir = platform::UserConfigDir()) {
    data.ClaudeDesktopConfigPath = clientConfigPath(MCPClient::ClaudeDesktop, *configDir);
    data.VSCodeSettingsPath = clientConfigPath(MCPClient::VSCode, *configDir);
  }
  views::Html w(32 * 1024);
  views::Layout(w, "MCP Connect", [&](views::Html& h) { views::MCPPage(h, data); });
  writeHTML(res, 200, std::move(w).str());
}

void applyClaudeDesktopHandler(const http::Request& req, http::Response& res, const Console& c) {
  applyHandler(req, res, c, MCPClient::ClaudeDesktop);
}

void applyVSCodeHandler(const http::Request& req, http::Response& res, const Console& c) {
  applyHandler(req, res, c, MCPClient::VSCode);
}

std::string applyErrorGuidance(std::string_view message) {
  struct Rule {
    std::array<std::string_view, 2> phrases;
    std::string_view hint;
  };
  // Phrases must be lower case, as they are sought in the lowered message. Rules are tried in
  // order and the first hit wins. The third also catches parseConfigJSON's texts, so rewording
  // those would lose the hint: "unexpected end of JSON input" matches once lowered.
  static constexpr Rule kRules[] = {
      {{"permission denied", "operation not permitted"},
       " — Check file permissions or run as administrator."},
      {{"no such file or directory", "cannot find the path"},
       " — The application may not be installed, or the config directory does not exist yet."},
      {{"invalid character", "unexpected end of json"},
       " — The existing config file may be corrupted. Back it up and try again."},
  };
  const std::string text = base::ToLowerASCII(message);
  for (const auto& rule : kRules) {
    for (auto phrase : rule.phrases) {
      if (text.find(phrase) != std::string::npos)
        return std::string(message) + std::string(rule.hint);
    }
  }
  // An unknown message goes back unchanged, as does the original casing of a matched one.
  return std::string(message);
}

void writeApplyResult(http::Response& res, bool success, std::string_view message) {
  const std::string text = success ? std::string(message) : applyErrorGuidance(message);
  // On success the toast has a fixed short text and the fragment carries the message; on failure
  // both show the same text, hint included.
  const json trigger = {{"showToast",
                         {{"type", success ? "success" : "error"},
                          {"message", success ? std::string("Configuration applied") : text}}}};
  // ASCII only: browsers read header bytes as Latin-1, so "—" must travel as \u2014.
  res.set_header("HX-Trigger", trigger.dump(-1, ' ', true, json::error_handler_t::replace));
  views::Html w;
  views::ApplyResult(w, success, text);
  // Failures are sent as 200 too, because htmx by default does not swap in the body of an error
  // status.
  writeHTML(res, 200, std::move(w).str());
}

// The message is shown as given: applyErrorGuidance is not applied, since nothing failed.
void writeApplyByHand(http::Response& res, std::string_view message, std::string_view snippet) {
  // The toast stands apart from the entry, so it points at it rather than ending in a colon.
  const json trigger = {
      {"showToast",
       {{"type", "warning"},
        {"message",
         "The settings file has comments, which Velmo does not rewrite: add the entry shown by "
         "hand."}}}};
  // The dump escapes control characters, so the value stays on one header line.
  res.set_header("HX-Trigger", trigger.dump(-1, ' ', true, json::error_handler_t::replace));
  views::Html w;
  views::ApplyByHand(w, message, snippet);
  writeHTML(res, 200, std::move(w).str());
}

// The applies are POST because they change settings files; the page itself only reads.
void addMCPRoutes(ConsoleRoutes& routes) {
  routes.get("/ui/mcp", mcpPageHandler);
  routes.post("/ui/mcp/apply-claude-desktop", applyClaudeDesktopHandler);
  routes.post("/ui/mcp/apply-vscode", applyVSCodeHandler);
}

}  // namespace velmo::webui
