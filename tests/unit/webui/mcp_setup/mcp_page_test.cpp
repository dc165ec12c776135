// The MCP set-up page: the URL and program path a client is given, the six snippets, and the
// page's markup contract (copy targets, tabs, apply buttons and their result places).
#include <gtest/gtest.h>

#include "support/text.h"
#include "webui/console_fixture.h"
#include "webui/mcp_setup/mcp_handlers.h"
#include "webui/mcp_setup/mcp_view.h"

namespace velmo::webui {
namespace {

using velmo::testing::CountOf;

// Checks what the set-up page tells a user to copy, from the pieces up to the whole page. First
// the URL is built from host, port and path, then buildMCPPageData turns a config and a program
// path into JSON snippets and shell commands, and finally the route renders them into markup. The
// snippets are compared as exact texts, since users paste them as they stand. JSON and the shell
// need different quoting for the same path, so odd paths are tried in both.
TEST(MCPURL, HostPortAndPath) {
  struct Case {
    const char* host;
    int64_t port;
    const char* path;
    const char* want;
  } cases[] = {
      {"127.0.0.1", 3235, "/mcp", "http://127.0.0.1:3235/mcp"},
      {"127.0.0.1", 3235, "mcp", "http://127.0.0.1:3235/mcp"},
      {"127.0.0.1", 3235, "", "http://127.0.0.1:3235/"},
      {"::1", 8080, "/mcp", "http://[::1]:8080/mcp"},
      {"[::1]", 8080, "/mcp", "http://[::1]:8080/mcp"},
      {"localhost", 1, "/a/b", "http://localhost:1/a/b"},
  };
  // The rows show the repairs made: "mcp" gains its leading slash, an empty path becomes "/", and
  // an IPv6 host is put in brackets unless it already has them, as its colons would otherwise run
  // into the port.
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.ServerHost = c.host;
    cfg.ServerPort = c.port;
    cfg.ServerPath = c.path;
    EXPECT_EQ(mcpURL(cfg), c.want) << c.host << " " << c.path;
  }
}

TEST(MCPPageData, SnippetsAreExactTexts) {
  config::Config cfg;
  // The transport is handed on as configured; it does not change which snippets are built, as all
  // six are checked below.
  cfg.ServerTransport = "both";
  const auto d = buildMCPPageData(cfg, "C:\\Apps\\bin\\velmo.exe");
  // Host, port and path were not set here, so this also pins the defaults of the config.
  EXPECT_EQ(d.MCPURL, "http://127.0.0.1:3235/mcp");
  EXPECT_EQ(d.Transport, "both");
  EXPECT_EQ(d.VelmoPath, "C:\\Apps\\bin\\velmo.exe");
  EXPECT_EQ(d.ClaudeDesktopHTTP,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"velmo\": {\n"
            "      \"url\": \"http://127.0.0.1:3235/mcp\"\n"
            "    }\n"
            "  }\n"
            "}");
  // JSON doubles each backslash of the path. The args stay on one line here, whereas the apply
  // button writes one element per line, so the two texts must not be expected to match byte for
  // byte.
  EXPECT_EQ(d.ClaudeDesktopStdio,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"velmo\": {\n"
            "      \"command\": \"C:\\\\Apps\\\\bin\\\\velmo.exe\",\n"
            "      \"args\": [\"--transport\", \"stdio\"]\n"
            "    }\n"
            "  }\n"
            "}");
  // The "servers" object stands at the top, as in the .vscode/mcp.json file the page names. The
  // apply button writes to the user's settings.json instead, where the same object sits one level
  // deeper under "mcp".
  EXPECT_EQ(d.VSCodeHTTP,
            "{\n"
            "  \"servers\": {\n"
            "    \"velmo\": {\n"
            "      \"url\": \"http://127.0.0.1:3235/mcp\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(d.VSCodeStdio,
            "{\n"
            "  \"servers\": {\n"
            "    \"velmo\": {\n"
            "      \"type\": \"stdio\",\n"
            "      \"command\": \"C:\\\\Apps\\\\bin\\\\velmo.exe\",\n"
            "      \"args\": [\"--transport\", \"stdio\"]\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(d.ClaudeCodeHTTP, "claude mcp add --transport http velmo http://127.0.0.1:3235/mcp");
  // Backslashes stay single; the shell quotes keep them from being read as escapes.
  EXPECT_EQ(d.ClaudeCodeStdio,
            "claude mcp add velmo 'C:\\Apps\\bin\\velmo.exe' -- --transport stdio");

  // A path of harmless characters gets no quotes, which keeps the usual command easy to read.
  const auto plain = buildMCPPageData(cfg, "/opt/velmo/bin/velmo");
  EXPECT_EQ(plain.ClaudeCodeStdio,
            "claude mcp add velmo /opt/velmo/bin/velmo -- --transport stdio");
  EXPECT_EQ(views::stdioCommand(plain.VelmoPath), "/opt/velmo/bin/velmo --transport stdio");
}

TEST(MCPPageData, OddPathsStayOneWordAndValidJSON) {
  config::Config cfg;
  cfg.ServerHost = "::1";
  // A blank, double quotes and a command substitution: unquoted, a shell would split the path and
  // run id. Inside single quotes all of it is plain text.
  const std::string path = "/home/me/my \"apps\"/$(id)/velmo";
  const auto d = buildMCPPageData(cfg, path);
  EXPECT_NE(d.ClaudeDesktopStdio.find(R"("command": "/home/me/my \"apps\"/$(id)/velmo",)"),
            std::string::npos)
      << d.ClaudeDesktopStdio;
  EXPECT_NE(d.VSCodeStdio.find(R"("command": "/home/me/my \"apps\"/$(id)/velmo",)"),
            std::string::npos);
  EXPECT_EQ(d.ClaudeCodeStdio,
            "claude mcp add velmo '/home/me/my \"apps\"/$(id)/velmo' -- --transport stdio");
  // The brackets of the IPv6 address are pattern characters to a shell, so this URL is quoted,
  // while the IPv4 one is not.
  EXPECT_EQ(d.ClaudeCodeHTTP, "claude mcp add --transport http velmo 'http://[::1]:3235/mcp'");
  EXPECT_EQ(views::stdioCommand(path), "'/home/me/my \"apps\"/$(id)/velmo' --transport stdio");
  for (const auto* snippet :
       {&d.ClaudeDesktopHTTP, &d.ClaudeDesktopStdio, &d.VSCodeHTTP, &d.VSCodeStdio}) {
    // Checks the syntax without throwing, so a broken snippet is printed by the failing
    // expectation.
    EXPECT_TRUE(nlohmann::json::accept(*snippet)) << *snippet;
  }
}

class MCPPage : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    addRoutes(addMCPRoutes);
  }
};

TEST_F(MCPPage, MarkupContract) {
  // Changed after the routes were added, so the handler has to read the config at the time of the
  // request. Both values carry markup characters to show that they are escaped.
  cfg.ServerPath = "/mcp?a=<b>&c";
  cfg.ServerTransport = "stdio<x>";
  auto res = serve("GET", "/ui/mcp");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = res.body;
  EXPECT_NE(page.find("<title>MCP Connect - Velmo</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(<h1 class="page-title">MCP Connect</h1>)"), std::string::npos);

  // Values show as text, never as markup.
  EXPECT_EQ(page.find("<b>&c"), std::string::npos);
  EXPECT_NE(
      page.find(
          R"(id="mcp-http-url" class="mcp-ref-code">http://127.0.0.1:3235/mcp?a=&lt;b&gt;&amp;c</code>)"),
      std::string::npos);
  EXPECT_NE(page.find(R"(<span class="badge mcp-transport-badge">stdio&lt;x&gt;</span>)"),
            std::string::npos);
  // Searched for below without quoting or escaping, which holds as long as the program's own path
  // has no characters that need either.
  const std::string program = velmoProgramPath(cfg);
  EXPECT_NE(page.find(R"(<code id="mcp-stdio-cmd" class="mcp-ref-code">)" + program +
                      " --transport stdio</code>"),
            std::string::npos);

  for (const char* target : {"#mcp-http-url", "#mcp-stdio-cmd"}) {
    EXPECT_NE(page.find(std::string(R"(copy-trigger" data-copy-target=")") + target +
                        R"(" title="Copy")"),
              std::string::npos)
        << target;
  }

  // Four apply buttons, each with its own empty result place right after it; the Claude Code
  // cards have none.
  struct Button {
    const char* post;
    const char* result;
  } buttons[] = {
      {"/ui/mcp/apply-claude-desktop?transport=http", "apply-claude-http-result"},
      {"/ui/mcp/apply-vscode?transport=http", "apply-vscode-http-result"},
      {"/ui/mcp/apply-claude-desktop?transport=stdio", "apply-claude-stdio-result"},
      {"/ui/mcp/apply-vscode?transport=stdio", "apply-vscode-stdio-result"},
  };
  // Guards the table against a button added to the page but not listed here.
  EXPECT_EQ(CountOf(page, "hx-post="), 4u);
  for (const auto& b : buttons) {
    // One search string covers address, target and swap mode, so their order in the markup is
    // fixed as well.
    const auto at = page.find(std::string("hx-post=\"") + b.post + "\" hx-target=\"#" + b.result +
                              "\" hx-swap=\"innerHTML\"");
    ASSERT_NE(at, std::string::npos) << b.post;
    const auto close = page.find("</button>", at);
    // "</button>" is 9 characters long, so the result place must begin directly behind the closing
    // tag.
    EXPECT_EQ(page.find(std::string("<span id=\"") + b.result + "\""), close + 9) << b.result;
  }

  // The page opens on the Stdio pane; the HTTP pane waits hidden for its tab.
  EXPECT_NE(page.find(R"(x-data="{ tab: 'stdio' }")"), std::string::npos);
  // x-cloak keeps this pane out of sight until Alpine has started; without it the pane could flash
  // up on load. The Stdio pane below does without, as it is the one shown first.
  EXPECT_NE(page.find(R"(<div class="mcp-pane" x-show="tab === 'http'" x-cloak>)"),
            std::string::npos);
  EXPECT_NE(page.find(R"(<div class="mcp-pane" x-show="tab === 'stdio'">)"), std::string::npos);
  EXPECT_NE(page.find(R"(class="mcp-tab mcp-tab-active")"), std::string::npos);
  EXPECT_EQ(CountOf(page, R"(x-data="{ showCode: true }")"), 4u);
  EXPECT_EQ(CountOf(page, R"(class="language-json")"), 4u);
  EXPECT_EQ(CountOf(page, R"(class="language-bash")"), 2u);
  EXPECT_EQ(CountOf(page, "Create or edit <code>.vscode/mcp.json</code>"), 1u);

  EXPECT_EQ(serve("POST", "/ui/mcp").status, 405);
  // A GET on an apply address is refused, so following a link cannot write a settings file.
  EXPECT_EQ(serve("GET", "/ui/mcp/apply-vscode").status, 405);
}

}  // namespace
}  // namespace velmo::webui
