// Writing this server's entry into Claude Desktop's and VS Code's own settings files: the
// merge over what the file already holds, what is refused (and left byte for byte), the result
// fragment with its toast, the guidance, and the request guard in front of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "support/other_user.h"
#include "support/scoped_env.h"
#include "support/text.h"
#include "webui/console_fixture.h"
#include "webui/mcp_setup/client_config.h"
#include "webui/mcp_setup/client_config_json.h"
#include "webui/mcp_setup/mcp_handlers.h"

namespace velmo::webui {
namespace {

namespace fs = std::filesystem;

using velmo::testing::ReadText;
using velmo::testing::WriteText;

// Posts to the two apply routes and judges each answer by three things: the bytes left in the
// settings file, the HTML fragment, and the toast in the HX-Trigger header. The fixture points the
// settings folders below the test's root, and apply() sends a request through the routes the
// fixture added, so a post runs the real read, merge and write. Tables drive the merge, the
// refusals and the guidance text, while separate tests cover folder fallback, foreign ownership,
// cross-site posts and parallel writes. Environment changes made within a test stay in force for
// its later steps, so the order of steps there matters.
constexpr const char* kCorrupt =
    " — The existing config file may be corrupted. Back it up and try again.";

// Tests that need other folders unset the variables themselves and then work out their own paths,
// because the two path helpers here assume APPDATA is still set.
class MCPApply : public testing::ConsoleFixture {
 protected:
  // The base set-up has to run first, since root, cfg and env's targets are used right after it.
  void SetUp() override {
    ConsoleFixture::SetUp();
    // Never the real user's files: every folder the handlers could pick lies in the test's root.
    appData = root / "appdata";
    // While APPDATA is set it decides the folder. The other two come into play only when a test
    // unsets it: first XDG_CONFIG_HOME, then .config below HOME.
    env.Set("APPDATA", appData.string());
    env.Set("XDG_CONFIG_HOME", (root / "xdg").string());
    env.Set("HOME", (root / "home").string());
    addRoutes(addMCPRoutes);
    // Expected stdio entries embed this value instead of a fixed path, as the program's location
    // depends on where the test runs.
    program = velmoProgramPath(cfg);
  }
  fs::path claudeFile() const { return appData / "Claude" / "claude_desktop_config.json"; }
  fs::path vscodeFile() const { return appData / "Code" / "User" / "settings.json"; }
  // The client is the tail of the route, "claude-desktop" or "vscode", and the query brings its
  // own question mark. An empty query names no transport, which gives the HTTP entry.
  http::Response apply(const std::string& client, const std::string& query,
                       std::map<std::string, std::string> headers = {}) {
    return serve("POST", "/ui/mcp/apply-" + client + query, std::move(headers));
  }

  velmo::testing::ScopedEnv env;
  fs::path appData;
  std::string program;
};

TEST_F(MCPApply, MergeOverWhatTheFileHolds) {
  const std::string url = "http://127.0.0.1:3235/mcp";
  // The whole file when it holds nothing but our entry: two-space indent and no newline at the
  // end. Three cases share it: no file, a top-level null, and an mcpServers member that was a
  // string.
  const std::string claudeHTTP =
      "{\n  \"mcpServers\": {\n    \"velmo\": {\n      \"url\": \"" + url + "\"\n    }\n  }\n}";
  // Each row is one independent apply. A file that parses is written out afresh in the two-space
  // layout, so even members that are only carried over change their spacing, while a refused file
  // keeps its own.
  struct Case {
    const char* name;
    std::string client;  // "claude-desktop" or "vscode"
    std::string transport;
    std::optional<std::string> before;  // nothing: no file
    bool ok;
    std::string after;  // the file's bytes (for a refusal: unchanged, so equal to before)
    // The complete text of the result span before escaping; an empty string means the row does not
    // check it.
    std::string message;
  } cases[] = {
      {"no file, no folder", "claude-desktop", "http", std::nullopt, true, claudeHTTP,
       "Done! Restart Claude Desktop to load the changes."},
      {"null counts as empty", "claude-desktop", "http", "null", true, claudeHTTP, ""},
      {"other servers and settings kept in the file's order; an old entry replaced whole in "
       "its place",
       "claude-desktop", "stdio",
       R"({"zeta": true, "mcpServers": {"other": {"command": "x"}, "velmo": {"url": "old", "env": {}}, "after": {}}, "alpha": [1, 2.5, {}, []]})",
       true,
       "{\n"
       "  \"zeta\": true,\n"
       "  \"mcpServers\": {\n"
       "    \"other\": {\n"
       "      \"command\": \"x\"\n"
       "    },\n"
       "    \"velmo\": {\n"
       "      \"command\": \"" +
           program +
           "\",\n"
           "      \"args\": [\n"
           "        \"--transport\",\n"
           "        \"stdio\"\n"
           "      ]\n"
           "    },\n"
           "    \"after\": {}\n"
           "  },\n"
           "  \"alpha\": [\n"
           "    1,\n"
           "    2.5,\n"
           "    {},\n"
           "    []\n"
           "  ]\n"
           "}",
       ""},
      {"VS Code: one level deeper, siblings kept in order, a new entry added last", "vscode",
       "stdio",
       R"({"workbench.theme": "x", "mcp": {"servers": {"z": {"url": "u"}, "a": {}}, "inputs": []}, "editor.fontSize": 14})",
       true,
       "{\n"
       "  \"workbench.theme\": \"x\",\n"
       "  \"mcp\": {\n"
       "    \"servers\": {\n"
       "      \"z\": {\n"
       "        \"url\": \"u\"\n"
       "      },\n"
       "      \"a\": {},\n"
       "      \"velmo\": {\n"
       "        \"type\": \"stdio\",\n"
       "        \"command\": \"" +
           program +
           "\",\n"
           "        \"args\": [\n"
           "          \"--transport\",\n"
           "          \"stdio\"\n"
           "        ]\n"
           "      }\n"
           "    },\n"
           "    \"inputs\": []\n"
           "  },\n"
           "  \"editor.fontSize\": 14\n"
           "}",
       "Done! Reload VS Code window to activate."},
      {"a repeated key keeps its first place and its last value", "claude-desktop", "http",
       R"({"b": 1, "a": 2, "b": 3})", true,
       "{\n"
       "  \"b\": 3,\n"
       "  \"a\": 2,\n"
       "  \"mcpServers\": {\n"
       "    \"velmo\": {\n"
       "      \"url\": \"" +
           url +
           "\"\n"
           "    }\n"
           "  }\n"
           "}",
       ""},
      {"a member of another kind becomes an object", "claude-desktop", "http",
       R"({"mcpServers": "x"})", true, claudeHTTP, ""},
      {"exact numbers, escaped markup characters", "claude-desktop", "http",
       "{\"mcpServers\": {}, \"n\": [9007199254740993, 18446744073709551615, "
       "123456789012345678901234567890, -9223372036854775808, -0, 1.5, 1e20, 1e21, 1E-7, "
       "0.000001, 2.50], \"s\": \"<b>&amp;</b> \\u2028 caf\xC3\xA9 \\\"q\\\" \\/\"}",
       true,
       "{\n"
       "  \"mcpServers\": {\n"
       "    \"velmo\": {\n"
       "      \"url\": \"" +
           url +
           "\"\n"
           "    }\n"
           "  },\n"
           "  \"n\": [\n"
           "    9007199254740993,\n"
           "    18446744073709551615,\n"
           "    123456789012345678901234567890,\n"
           "    -9223372036854775808,\n"
           "    0,\n"
           "    1.5,\n"
           "    100000000000000000000,\n"
           "    1e+21,\n"
           "    1e-7,\n"
           "    0.000001,\n"
           "    2.5\n"
           "  ],\n"
           "  \"s\": \"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e \\u2028 caf\xC3\xA9 \\\"q\\\" "
           "/\"\n"
           "}",
       ""},
      {"empty file", "claude-desktop", "http", "", false, "",
       std::string("unexpected end of JSON input") + kCorrupt},
      {"cut short", "vscode", "http", "{\"mcp\": {", false, "{\"mcp\": {",
       std::string("unexpected end of JSON input") + kCorrupt},
      {"trailing comma", "vscode", "http", "{\n  \"a\": 1,\n}", false, "{\n  \"a\": 1,\n}",
       std::string("invalid character '}' at line 3, column 1") + kCorrupt},
      {"a slash inside a string is no comment", "vscode", "stdio",
       "{\n  \"u\": \"http://x\", \"v\": \"a\\\"//b\",\n}", false,
       "{\n  \"u\": \"http://x\", \"v\": \"a\\\"//b\",\n}",
       std::string("invalid character '}' at line 3, column 1") + kCorrupt},
      {"top level an array", "claude-desktop", "http", "[1, 2]", false, "[1, 2]",
       "the file holds a JSON array, not an object"},
      {"top level a string", "vscode", "http", "\"x\"", false, "\"x\"",
       "the file holds a JSON string, not an object"},
      {"a number out of range", "claude-desktop", "http", "{\"a\": 1e999}", false, "{\"a\": 1e999}",
       "number 1e999 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without any client folder, so rows cannot feed each other, and the row with
    // no file also proves that missing folders are made.
    fs::remove_all(appData);
    const fs::path file = c.client == "vscode" ? vscodeFile() : claudeFile();
    if (c.before) WriteText(file, *c.before);

    auto res = apply(c.client, "?transport=" + c.transport);
    // A refusal answers 200 too: by default htmx does not swap in error replies, so another status
    // would keep the message off the page.
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(c.ok ? R"(class="apply-result apply-ok")"
                                 : R"(class="apply-result apply-err")"),
              std::string::npos)
        << res.body;
    if (!c.message.empty()) {
      // The bracket in front and the closing tag behind pin the full text. A hint added to a
      // message that should have none, such as the one for 1e999, would therefore fail here.
      EXPECT_NE(res.body.find(">" + views::EscapeHTML(c.message) + "</span>"), std::string::npos)
          << res.body;
    }
    // Stops the test here, because reading the file and listing its folder make no sense without
    // it.
    ASSERT_TRUE(fs::exists(file));
    // For numbers this pins the exact spelling. 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, so integers must not pass through one. Other forms are normalised: 2.50 becomes
    // 2.5, -0 becomes 0, 1e20 is written out in full and 1e21 becomes 1e+21.
    EXPECT_EQ(ReadText(file), c.after);
    // Nothing else is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
  }
}

// Editors' settings files often hold comments: a rewrite would drop them, so the file keeps
// its bytes and the answer says why and gives the entry to paste.
TEST_F(MCPApply, AFileWithCommentsIsLeftAndTheEntryShownToPaste) {
  struct Case {
    const char* name;
    std::string client;
    std::string transport;
    std::string before;
    // Only our entry inside its enclosing objects, not merged with the file's content, because the
    // user pastes it into a file that already has the rest.
    std::string snippet;
  } cases[] = {
      {"line comment", "vscode", "stdio", "{\n  // my font\n  \"editor.fontSize\": 14\n}",
       "{\n  \"mcp\": {\n    \"servers\": {\n      \"velmo\": {\n        \"type\": \"stdio\",\n"
       "        \"command\": \"" +
           program +
           "\",\n        \"args\": [\n          \"--transport\",\n          \"stdio\"\n"
           "        ]\n      }\n    }\n  }\n}"},
      {"block comment and a trailing comma", "claude-desktop", "http",
       "{ /* servers */ \"mcpServers\": {\"a\": {\"url\": \"u\"},},}",
       "{\n  \"mcpServers\": {\n    \"velmo\": {\n      \"url\": "
       "\"http://127.0.0.1:3235/mcp\"\n    }\n  }\n}"},
      {"a comment after a string holding slashes", "claude-desktop", "http",
       "{\"u\": \"http://x\"} // end",
       "{\n  \"mcpServers\": {\n    \"velmo\": {\n      \"url\": "
       "\"http://127.0.0.1:3235/mcp\"\n    }\n  }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appData);
    const fs::path file = c.client == "vscode" ? vscodeFile() : claudeFile();
    WriteText(file, c.before);

    // The block comment row also has trailing commas, which alone would be reported as a corrupt
    // file. The comment must win, as the answer with the entry to paste is the more useful one.
    auto res = apply(c.client, "?transport=" + c.transport);
    EXPECT_EQ(res.status, 200);
    const std::string message = file.string() +
                                " has comments, which Velmo does not rewrite: the file is left as "
                                "it was. Add this entry to it by hand:";
    // Compared as a whole, so the message span and the code block must follow each other with
    // nothing between them, both with their text escaped.
    EXPECT_EQ(
        res.body,
        R"(<span class="apply-result apply-err apply-manual">)" + views::EscapeHTML(message) +
            R"(</span><pre class="mcp-code apply-manual-entry"><code class="language-json">)" +
            views::EscapeHTML(c.snippet) + "</code></pre>");
    const auto trigger = nlohmann::json::parse(res.get_header_value("HX-Trigger"));
    // A warning here, whereas a corrupt file gives an error toast: nothing is broken, but the user
    // has a step left to do.
    EXPECT_EQ(trigger["showToast"]["type"], "warning");
    EXPECT_EQ(trigger["showToast"]["message"],
              "The settings file has comments, which Velmo does not rewrite: add the entry shown "
              "by hand.");
    EXPECT_EQ(ReadText(file), c.before);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);
  }
}

// The scan has to follow string escapes. In "x\"// the quote is escaped, so the slashes are still
// inside the string; in "x\\"// the two backslashes pair up, the quote closes the string and the
// slashes start a comment. A single slash at the very end is no comment, and an unclosed string
// swallows the rest of the text.
TEST(ConfigJSONComments, OnlyOutsideStrings) {
  struct Case {
    const char* text;
    bool comments;
  } cases[] = {
      {R"({"a": 1})", false},
      {R"({"a": "//"})", false},
      {R"({"a": "/*"})", false},
      {R"({"a": "x\"//"})", false},
      {R"({"a": "x\\"//)", true},
      {"{\"a\": 1 // n\n}", true},
      {"/* head */ {}", true},
      {"{\"a\": 1 /", false},
      {"{\"a\": \"open // never closed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasJSONComments(c.text), c.comments) << c.text;
}

// The match is exact in case and spacing, and any other value falls back to HTTP without an error,
// "both" and a missing parameter included.
TEST_F(MCPApply, OnlyExactlyStdioWritesTheStdioEntry) {
  struct Case {
    const char* query;
    bool stdio;
  } cases[] = {{"?transport=stdio", true},  {"?transport=http", false},
               {"?transport=STDIO", false}, {"?transport=stdio%20", false},
               {"?transport=both", false},  {"", false}};
  // The file is kept between rows on purpose of the check below: the second row replaces the stdio
  // entry of the first, so a merge that kept old members would leave "command" next to "url".
  for (const auto& c : cases) {
    auto res = apply("vscode", c.query);
    ASSERT_NE(res.body.find("apply-ok"), std::string::npos) << c.query << res.body;
    auto settings = parseConfigJSON(ReadText(vscodeFile())).value();
    const auto& entry = settings["mcp"]["servers"]["velmo"];
    // Of the two members exactly one may be present. An entry missing altogether fails as well,
    // since one of the two checks expects a member.
    EXPECT_EQ(entry.contains("command"), c.stdio) << c.query;
    EXPECT_EQ(entry.contains("url"), !c.stdio) << c.query;
  }
}

TEST_F(MCPApply, ResultFragmentAndToast) {
  auto ok = apply("claude-desktop", "?transport=http");
  // Compared as raw text, so the order of the members and the lack of spaces count too.
  EXPECT_EQ(ok.get_header_value("HX-Trigger"),
            R"({"showToast":{"message":"Configuration applied","type":"success"}})");
  EXPECT_EQ(
      ok.body,
      R"(<span class="apply-result apply-ok">Done! Restart Claude Desktop to load the changes.</span>)");

  // The folder holds a file where the client's folder belongs.
  fs::remove_all(appData);
  // A plain file takes the place of the Code folder, so making Code/User below it must fail. This
  // also exercises an error for which no hint fits.
  WriteText(appData / "Code", "not a folder");
  auto failed = apply("vscode", "?transport=stdio");
  EXPECT_EQ(failed.status, 200);
  // The path named is the part that stands in the way, not the deeper User folder that was wanted.
  const std::string message = "could not create config directory: mkdir " +
                              (appData / "Code").string() + ": Not a directory";
  EXPECT_EQ(failed.body,
            "<span class=\"apply-result apply-err\">" + views::EscapeHTML(message) + "</span>");
  EXPECT_EQ(ReadText(appData / "Code"), "not a folder");
  // Header bytes stay ASCII, so the browser reads the dash right.
  WriteText(claudeFile(), "{oops");
  auto corrupt = apply("claude-desktop", "");
  // Parsed before comparing, because the dash travels as a JSON escape in the header and only
  // turns back into its UTF-8 bytes here.
  const auto trigger = nlohmann::json::parse(corrupt.get_header_value("HX-Trigger"));
  EXPECT_EQ(trigger["showToast"]["type"], "error");
  // Lines and columns count from 1: the brace is column 1, so the stray letter is column 2.
  EXPECT_EQ(trigger["showToast"]["message"],
            std::string("invalid character 'o' at line 1, column 2") + kCorrupt);
  // The loop variable is unsigned because a plain char may be signed; bytes from 0x80 up would
  // then be negative and pass the comparison.
  for (unsigned char ch : corrupt.get_header_value("HX-Trigger")) EXPECT_LT(ch, 0x80);

  // A directory where the file belongs cannot be read.
  fs::remove_all(appData);
  // Creates a directory that bears the settings file's own name.
  fs::create_directories(claudeFile());
  auto unreadable = apply("claude-desktop", "");
  // The closing tag right after the error text shows that this message gets no hint either.
  EXPECT_NE(unreadable.body.find(": Is a directory</span>"), std::string::npos) << unreadable.body;
}

// Walks down the fallback chain step by step. The variables are removed one after another and
// never restored in between, so the steps cannot be reordered.
TEST_F(MCPApply, SettingsFolderFallsBackAndItsAbsenceIsReported) {
  env.Unset("APPDATA");
  ASSERT_NE(apply("vscode", "").body.find("apply-ok"), std::string::npos);
  EXPECT_TRUE(fs::exists(root / "xdg" / "Code" / "User" / "settings.json"));

  env.Unset("XDG_CONFIG_HOME");
  ASSERT_NE(apply("claude-desktop", "").body.find("apply-ok"), std::string::npos);
  EXPECT_TRUE(fs::exists(root / "home" / ".config" / "Claude" / "claude_desktop_config.json"));

  // An empty APPDATA counts as unset. With the other two gone as well no folder is left, and the
  // error names APPDATA alone.
  env.Set("APPDATA", "");
  env.Unset("HOME");
  auto res = apply("claude-desktop", "");
  EXPECT_EQ(
      res.body,
      R"(<span class="apply-result apply-err">APPDATA environment variable is not set</span>)");
}

// The page names, ahead of the other systems' places, the very files the buttons write here.
TEST_F(MCPApply, ThePageNamesTheFilesTheButtonsWrite) {
  env.Unset("APPDATA");
  struct Case {
    bool xdg;
    fs::path folder;
  } cases[] = {{true, root / "xdg"}, {false, root / "home" / ".config"}};
  // The row with XDG_CONFIG_HOME has to come first, as the next one unsets it for good.
  for (const auto& c : cases) {
    if (!c.xdg) env.Unset("XDG_CONFIG_HOME");
    const auto claude = (c.folder / "Claude" / "claude_desktop_config.json").string();
    const auto vscode = (c.folder / "Code" / "User" / "settings.json").string();
    // Fetched before the buttons are used, so the page must work out the paths without the files
    // being there.
    const std::string page = serve("GET", "/ui/mcp").body;
    const std::string here =
        R"(<span class="mcp-os">This machine:</span> <code class="mcp-this-machine">)";
    // Both panes, in each card ahead of the part a success folds away, so the file written
    // stays named.
    for (const auto& file : {claude, vscode}) {
      // Two per file: the HTTP pane and the Stdio pane each have a card for that client. The
      // searched text runs on into the start of the card's body, which proves the line stands
      // outside it.
      EXPECT_EQ(velmo::testing::CountOf(
                    page, here + file + "</code></p>\n<div class=\"mcp-client-body\""),
                2u)
          << c.folder << " " << file;
    }

    ASSERT_NE(apply("claude-desktop", "").body.find("apply-ok"), std::string::npos);
    ASSERT_NE(apply("vscode", "").body.find("apply-ok"), std::string::npos);
    EXPECT_TRUE(fs::exists(claude)) << claude;
    EXPECT_TRUE(fs::exists(vscode)) << vscode;
  }
  // No settings folder at all: no line to show, the other systems' places remain.
  env.Unset("HOME");
  const std::string page = serve("GET", "/ui/mcp").body;
  // Without a folder the label must go as well, not stay behind with an empty path.
  EXPECT_EQ(page.find("This machine:"), std::string::npos);
  EXPECT_NE(page.find("macOS:"), std::string::npos);
}

TEST_F(MCPApply, CrossSiteApplyIsRefusedAndTheFileKept) {
  const std::string before = R"({"mcpServers": {"mine": {"url": "x"}}})";
  WriteText(claudeFile(), before);
  // The Host is the server's own address and only the Origin is foreign, so it is the mismatch
  // between the two that gets refused.
  auto res = apply("claude-desktop", "?transport=stdio",
                   {{"Host", "127.0.0.1:3235"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(ReadText(claudeFile()), before);

  // The same request with a matching Origin goes through, which shows that the refusal above did
  // not come from the mere presence of the header.
  res = apply("claude-desktop", "?transport=stdio",
              {{"Host", "127.0.0.1:3235"}, {"Origin", "http://127.0.0.1:3235"}});
  EXPECT_NE(res.body.find("apply-ok"), std::string::npos);
}

TEST_F(MCPApply, AnotherUsersFileIsLeftAsItWasAndOursKeepsItsMode) {
  // Giving files to another user takes root. Root could write to them regardless of their mode, so
  // the refusals below must come from a check of the owner, not from a failed write.
  if (!velmo::testing::OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  const uid_t nobody = *velmo::testing::NobodyUid();
  // The client's settings folder is a link into another user's home.
  const fs::path theirs = root / "their-home" / "Claude";
  fs::create_directories(theirs);
  fs::create_directories(appData);
  fs::create_directory_symlink(theirs, appData / "Claude");
  // A group of -1 tells chown to leave the group as it is.
  ASSERT_EQ(::chown(theirs.c_str(), nobody, static_cast<gid_t>(-1)), 0);
  // Uses stat, not lstat, so a link is followed and the owner and mode are those of the real file.
  auto stat_of = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st;
  };

  // No file yet: the folder it would be made in is theirs.
  auto res = apply("claude-desktop", "");
  // The message names the path through the link, the one the user knows, although the owner
  // checked is that of the folder behind it.
  EXPECT_NE(res.body.find((appData / "Claude").string() + " belongs to another user (uid " +
                          std::to_string(nobody) + "); not changed"),
            std::string::npos)
      << res.body;
  EXPECT_FALSE(fs::exists(theirs / "claude_desktop_config.json"));

  const std::string before = R"({"mcpServers": {"theirs": {"url": "x"}}})";
  const fs::path file = theirs / "claude_desktop_config.json";
  WriteText(file, before);
  ASSERT_EQ(::chown(file.c_str(), nobody, static_cast<gid_t>(-1)), 0);
  // A mode that is easy to tell apart from usual defaults, so a file replaced without carrying its
  // mode over shows up below.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  res = apply("claude-desktop", "");
  EXPECT_NE(res.body.find(claudeFile().string() + " belongs to another user (uid " +
                          std::to_string(nobody) + "); not changed"),
            std::string::npos)
      << res.body;
  EXPECT_EQ(ReadText(file), before);
  EXPECT_EQ(stat_of(file).st_uid, nobody);
  // The mask drops the file type bits and keeps the permission bits together with setuid, setgid
  // and sticky.
  EXPECT_EQ(stat_of(file).st_mode & 07777, 0640u);

  // Our own file behind the same link is changed and keeps its owner and mode.
  ASSERT_EQ(::chown(theirs.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  // Folder and file both have to change hands, because each of them was a reason to refuse above.
  ASSERT_EQ(::chown(file.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  res = apply("claude-desktop", "");
  EXPECT_NE(res.body.find("apply-ok"), std::string::npos) << res.body;
  EXPECT_NE(ReadText(file).find("\"velmo\""), std::string::npos);
  // The earlier member is still there, so the write through the link was a merge and not a fresh
  // file.
  EXPECT_NE(ReadText(file).find("\"theirs\""), std::string::npos);
  EXPECT_EQ(stat_of(file).st_uid, ::geteuid());
  EXPECT_EQ(stat_of(file).st_mode & 07777, 0640u);
}

// Eight threads make ten applies each. Every apply reads, changes and replaces the same file, so
// without mutual exclusion one could read a half-written file or trip over another's temporary
// file.
TEST_F(MCPApply, ConcurrentAppliesKeepTheFileWholeAndItsOtherMembers) {
  WriteText(claudeFile(), R"({"mcpServers": {"mine": {"url": "x"}}, "keep": 1})");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        // Neighbouring threads start with different transports, so entries of different shape and
        // length compete for the file.
        auto res = apply("claude-desktop", (t + i) % 2 ? "?transport=stdio" : "?transport=http");
        EXPECT_NE(res.body.find("apply-ok"), std::string::npos) << res.body;
      }
    });
  }
  // Destroying a jthread joins it, so all 80 applies are over before the file is read.
  threads.clear();
  auto settings = parseConfigJSON(ReadText(claudeFile()));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["keep"], 1);
  EXPECT_EQ((*settings)["mcpServers"]["mine"]["url"], "x");
  // Which transport wrote last depends on timing, so only the presence of the entry can be
  // checked.
  EXPECT_TRUE((*settings)["mcpServers"].contains("velmo"));
  EXPECT_EQ(std::distance(fs::directory_iterator(claudeFile().parent_path()), {}), 1);
}

// The original message is kept and at most one hint is appended. Permission is looked for ahead of
// syntax errors: "PERMISSION DENIED and invalid character" fits both and gets the permission hint.
// A message that fits nothing, the empty one included, comes back unchanged.
TEST(ApplyErrorGuidance, FirstFittingHintInAnyCase) {
  const std::string perms = " — Check file permissions or run as administrator.";
  const std::string missing =
      " — The application may not be installed, or the config directory does not exist yet.";
  struct Case {
    const char* message;
    std::string hint;
  } cases[] = {
      {"open /x: Permission denied", perms},
      {"PERMISSION DENIED and invalid character", perms},
      {"rename /x: Operation not permitted", perms},
      {"open /x: No such file or directory", missing},
      {"The system cannot find the path specified.", missing},
      {"invalid character '/' at line 1, column 1", kCorrupt},
      {"unexpected end of JSON input", kCorrupt},
      {"mkdir /x: Not a directory", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applyErrorGuidance(c.message), c.message + c.hint) << c.message;
  }
}

}  // namespace
}  // namespace velmo::webui
