/*
 * Builds a small tree of real files and links under the test folder and runs the resource
 * functions on it: listing, previews, reading by file name and reading by resource URI. The
 * fixture puts a second folder beside the served one, and several tests try to reach its file by
 * "..", absolute paths and symbolic links. The last test registers the template on an MCP server
 * and repeats a good and a refused read through the protocol, where a refusal has to arrive as a
 * JSON-RPC error.
 */
#include "resources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mcp_harness.h"

namespace velmo::app {
namespace {

namespace fs = std::filesystem;

// Gives a test two sibling folders: the served one, and "outside", whose file must not be readable
// through any of the functions.
class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path, so it is emptied first.
    base_ = fs::path(::testing::TempDir()) / ("velmo-res-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    folder = (base_ / "resources").string();
    outside = base_ / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    write(outside / "secret.md", "# Secret\nTOP-SECRET\n");
  }
  void TearDown() override { fs::remove_all(base_); }

  // Creates the missing parent folders, so a test can name "guides2/z/deep.md" without making
  // guides2 and z first.
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void file(const std::string& rel, const std::string& text) {
    write(fs::path(folder) / rel, text);
  }

  std::string folder;
  fs::path outside;

 private:
  fs::path base_;
};

TEST_F(ResourcesTest, ListsMarkdownFilesDepthFirstInLexicalOrder) {
  file("Guides/a.md", "# Guide A\n");
  file("b.MD", "text\n");
  file("notes.txt", "# not markdown\n");
  file("guides2/z/deep.md", "");
  file("c.md.bak", "");
  fs::create_directories(fs::path(folder) / "empty.md");  // a folder, not a file
  // Order is by character code: 'G' (71) comes before 'b' (98), and 'b' before 'g' (103). The
  // extension matches in either case, while "c.md.bak" and the folder named "empty.md" are left
  // out.
  EXPECT_EQ(resourceFiles(folder),
            (std::vector<std::string>{"Guides/a.md", "b.MD", "guides2/z/deep.md"}));
  // The source is the top folder in lower case; a file directly in the resources folder has none
  // and reports "unknown".
  EXPECT_EQ(resourceSource("Guides/a.md"), "guides");
  EXPECT_EQ(resourceSource("b.MD"), "unknown");
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(resourceFiles(folder + "/missing").empty());
}

TEST_F(ResourcesTest, PreviewIsTheFirstHeadingOfTenLines) {
  file("indented.md", "\n\n  # Indented heading  \nbody\n");
  file("late.md", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n# Too late\n");
  file("none.md", "just text\n");
  // Blank lines before the heading are passed over, and the spaces around it are trimmed, but its
  // "#" stays.
  EXPECT_EQ(resourcePreview(folder + "/indented.md"), "# Indented heading");
  EXPECT_EQ(resourcePreview(folder + "/late.md"), std::nullopt);
  EXPECT_EQ(resourcePreview(folder + "/none.md"), std::nullopt);
  EXPECT_EQ(resourcePreview(folder + "/missing.md"), std::nullopt);
}

TEST_F(ResourcesTest, ListingText) {
  file("Guides/a.md", "\n# Guide A\n");
  file("b.MD", "plain\n");
  // A limit of 0 means no limit. "b.MD" has no heading, so its entry ends after the source line,
  // while the entry of "Guides/a.md" has the preview as a third line.
  EXPECT_EQ(listResourceFiles(folder, 0, 0),
            "# Available Resource Files\n\n"
            "Found 2 resource file(s). Showing 2 starting at offset 0.\n\n"
            "## Guides/a.md\nSource: guides\n# Guide A\n\n"
            "## b.MD\nSource: unknown\n\n"
            "\nUse the `get_resource_file` tool to read the full contents of any file.\n");
  EXPECT_EQ(listResourceFiles(folder + "/missing", 0, 0),
            "No resource files found in resources directory.");
}

TEST_F(ResourcesTest, ListingPages) {
  // The two-digit padding makes name order equal number order; without it "f10.md" would sort
  // before "f2.md". The files are empty, so no preview adds text to the listing.
  for (int i = 0; i < 25; ++i) file(fmt::format("f{:02}.md", i), "");
  struct Case {
    int64_t limit, offset;
    std::string countLine;
    std::string first;  // first listed file, empty for none
    int shown;
    std::string more;  // the "More files" line, empty for none
  };
  // Offset 20 of 25 leaves 5 files, so there is no "More files" line although the limit is 10. A
  // negative limit lists everything, a negative offset counts as 0, and an offset past the end
  // shows none. With INT64_MAX and offset 3, a plain offset + limit would overflow; the listing
  // has to stop at the 22 files that are left.
  const Case cases[] = {
      {10, 20, "Found 25 resource file(s). Showing 5 starting at offset 20.", "f20.md", 5, ""},
      {10, 0, "Found 25 resource file(s). Showing 10 starting at offset 0.", "f00.md", 10,
       "More files available. Use offset=10 to continue, or limit=0 to return all."},
      {-1, 0, "Found 25 resource file(s). Showing 25 starting at offset 0.", "f00.md", 25, ""},
      {10, 30, "Found 25 resource file(s). Showing 0 starting at offset 30.", "", 0, ""},
      {5, -4, "Found 25 resource file(s). Showing 5 starting at offset 0.", "f00.md", 5,
       "More files available. Use offset=5 to continue, or limit=0 to return all."},
      {INT64_MAX, 3, "Found 25 resource file(s). Showing 22 starting at offset 3.", "f03.md", 22,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} offset {}", c.limit, c.offset));
    const auto text = listResourceFiles(folder, c.limit, c.offset);
    EXPECT_NE(text.find(c.countLine + "\n\n"), std::string::npos) << text;
    int shown = 0;
    // Counts the entry headings. The title line has a single "#", so it does not match "## ".
    for (size_t at = text.find("## "); at != std::string::npos; at = text.find("## ", at + 1)) {
      ++shown;
    }
    EXPECT_EQ(shown, c.shown);
    if (!c.first.empty()) EXPECT_NE(text.find("## " + c.first + "\n"), std::string::npos);
    if (c.more.empty()) {
      EXPECT_EQ(text.find("More files"), std::string::npos);
    } else {
      EXPECT_NE(text.find("\n" + c.more + "\n"), std::string::npos);
    }
    EXPECT_TRUE(text.ends_with(
        "\nUse the `get_resource_file` tool to read the full contents of any file.\n"));
  }
}

TEST_F(ResourcesTest, GetResourceFile) {
  file("Guides/a.md", "# Guide A\nbody\n");
  file("notes.txt", "x");
  // The link shows up in the listing under its own name, but its target lies outside the folder,
  // so reading it is answered as not found.
  fs::create_symlink(outside / "secret.md", fs::path(folder) / "link-out.md");
  // This list ends the "not found" answers; the refusals for an empty name, a path outside or a
  // wrong extension do not carry it.
  const std::string listing = "\n\nAvailable files:\n- Guides/a.md\n- link-out.md\n";
  struct Case {
    std::string name;
    std::string text;
    bool error;
  };
  // A leading slash is dropped and the rest is taken inside the folder, which is why
  // "/Guides/./a.md" is found and the absolute path of the secret file is "not found" instead of
  // "outside". "a/../../x.md" goes down one level and up two, so it ends above the folder and is
  // refused. The answers repeat the name as it was given, not in its cleaned form.
  const Case cases[] = {
      {"Guides/a.md", "# Resource File: Guides/a.md\n\n# Guide A\nbody\n", false},
      {"/Guides/./a.md", "# Resource File: /Guides/./a.md\n\n# Guide A\nbody\n", false},
      {"", "Error: filename cannot be empty", true},
      {"a/../../x.md", "Error: Resource file is outside resources directory: a/../../x.md", true},
      {"../outside/secret.md",
       "Error: Resource file is outside resources directory: ../outside/secret.md", true},
      {"notes.txt", "Error: Only markdown (.md) files are supported", true},
      {"missing.md", "Error: Resource file 'missing.md' not found." + listing, true},
      {"link-out.md", "Error: Resource file 'link-out.md' not found." + listing, true},
      {(outside / "secret.md").string(),
       "Error: Resource file '" + (outside / "secret.md").string() + "' not found." + listing,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = getResourceFile(folder, c.name);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.is_error, c.error);
  }
}

TEST_F(ResourcesTest, ReadHandlerNeverLeavesTheFolder) {
  file("guides/setup.md", "# Setup\n");
  file("notes.txt", "plain notes");
  fs::create_symlink(outside / "secret.md", fs::path(folder) / "link-out.md");
  // A link to a folder needs its own case: in "linkdir/secret.md" the last part is an ordinary
  // file, and the way out lies in the middle of the path.
  fs::create_directory_symlink(outside, fs::path(folder) / "linkdir");
  auto read = resourceReadHandler(folder);
  const std::string prefix = kResourceURIPrefix;

  struct Ok {
    std::string uri;
    std::string text;
  };
  // "notes.txt" is served here, with the markdown type, although getResourceFile refuses that
  // extension. The reply repeats the requested URI as written, even when the path in it is
  // cleaned, as for "guides//./setup.md".
  for (const auto& c :
       {Ok{prefix + "guides/setup.md", "# Setup\n"}, Ok{prefix + "guides//./setup.md", "# Setup\n"},
        Ok{prefix + "notes.txt", "plain notes"}}) {
    SCOPED_TRACE(c.uri);
    auto got = read(base::Context::Background(), c.uri);
    ASSERT_TRUE(std::holds_alternative<std::vector<mcp::ResourceContent>>(got));
    // The list of contents is the first alternative of the result; the other is the RpcError
    // checked further down.
    const auto& contents = std::get<0>(got);
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0].uri, c.uri);
    EXPECT_EQ(contents[0].mime_type, "text/markdown");
    EXPECT_EQ(contents[0].text, c.text);
  }

  // Covers steps upwards, absolute paths, links to a file and to a folder, a missing file, the
  // bare prefix, and URIs with another scheme, host or no path.
  const std::string refused[] = {
      prefix + "../outside/secret.md",
      prefix + "guides/../../outside/secret.md",
      prefix + (outside / "secret.md").string(),  // absolute after the prefix
      prefix + "/../outside/secret.md",
      prefix + "link-out.md",
      prefix + "linkdir/secret.md",
      prefix + "missing.md",
      prefix,
      "file://" + (outside / "secret.md").string(),
      "resource://other/guides/setup.md",
      "resource://resources",
  };
  // The refusals share one code and message whatever their cause, so the answer does not tell a
  // missing file from one that lies outside.
  for (const auto& uri : refused) {
    SCOPED_TRACE(uri);
    auto got = read(base::Context::Background(), uri);
    ASSERT_TRUE(std::holds_alternative<mcp::RpcError>(got));
    const auto& error = std::get<mcp::RpcError>(got);
    EXPECT_EQ(error.code, -32002);
    EXPECT_EQ(error.message, "Resource not found");
    EXPECT_EQ(error.data, nlohmann::json({{"uri", uri}}));
  }
}

// The test makes no "/r" folder: the expected paths follow from the text of the URI. The read
// handler has to deal with links separately.
TEST(ResourcePathFromURI, Errors) {
  EXPECT_EQ(resourcePathFromURI("/r", "resource://resources/a/b.md").value(), "/r/a/b.md");
  // The second slash is dropped, so "/etc/x.md" ends up below "/r" and not at the root of the file
  // system.
  EXPECT_EQ(resourcePathFromURI("/r", "resource://resources//etc/x.md").value(), "/r/etc/x.md");
  EXPECT_EQ(resourcePathFromURI("/r", "http://resources/a.md").error().message,
            "invalid resource uri");
  EXPECT_EQ(resourcePathFromURI("/r", "resource://resources/../a.md").error().message,
            "invalid path");
}

TEST_F(ResourcesTest, TemplateServedThroughTheProtocol) {
  file("guides/setup.md", "# Setup\n");
  config::Config cfg;
  cfg.ResourceDir = folder;
  testing::McpHarness mcp;
  // Done before the first Request, which opens the session.
  addResourceTemplate(mcp.server(), cfg, logging::Logger());

  auto templates = mcp.Request("resources/templates/list", nlohmann::json::object());
  ASSERT_EQ(templates["result"]["resourceTemplates"].size(), 1u) << templates.dump();
  const auto& t = templates["result"]["resourceTemplates"][0];
  EXPECT_EQ(t["uriTemplate"], "resource://resources/{path}");
  EXPECT_EQ(t["name"], "resources");
  EXPECT_EQ(t["description"], "Markdown resources from the resources directory.");
  EXPECT_EQ(t["mimeType"], "text/markdown");

  auto ok = mcp.Request("resources/read", {{"uri", "resource://resources/guides/setup.md"}});
  EXPECT_EQ(ok["result"]["contents"][0]["text"], "# Setup\n") << ok.dump();
  // The handler's RpcError has to come out as the "error" member of the reply, with the URI kept
  // in its data.
  auto refused = mcp.Request("resources/read", {{"uri", "resource://resources/../x.md"}});
  EXPECT_EQ(refused["error"]["code"], -32002) << refused.dump();
  EXPECT_EQ(refused["error"]["data"]["uri"], "resource://resources/../x.md");
}

}  // namespace
}  // namespace velmo::app
