/*
 * Finds Markdown files under one folder and returns them as a paged listing, as a tool's text or
 * as an MCP resource. Names from a client are first cleaned and joined to the folder as text, and
 * the resulting path is then resolved on disk, links included, before its contents are read.
 * Nothing is cached between calls, so a listing and a later read can see different files.
 */
#include "resources.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/path.h"
#include "base/text.h"

namespace velmo::app {
namespace {

namespace fs = std::filesystem;

constexpr int kPreviewLines = 10;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A string of blanks alone gives an empty view. The result points into the argument, so it must
// not outlive it.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto begin = s.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

bool isMarkdownName(const std::string& name) { return lower(name).ends_with(".md"); }

// Appends to out as it recurses, with prefix carrying the path so far: "a" and then "b.md" become
// "a/b.md". A folder that cannot be opened adds nothing and does not stop the rest.
void walk(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory iteration has no defined order, and the offsets of listResourceFiles only mean the
  // same file from call to call when the order is fixed.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // A link is an entry, not a folder to descend into: no walking out through it.
    if (entry.symlink_status(ec).type() == fs::file_type::directory) {
      walk(entry.path(), rel, out);
    } else if (!ec && isMarkdownName(name)) {
      // A link with a matching name is listed without a look at its target; resolveInside does
      // that when the contents are wanted.
      out.push_back(rel);
    }
  }
}

// The real path of a regular file below folder (links followed); none for anything else.
std::optional<fs::path> resolveInside(const std::string& folder, const std::string& path) {
  std::error_code ec;
  // Both sides are made canonical, so a resources folder that is itself a link still matches the
  // files in it. A path that does not exist fails here too.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  auto [rootEnd, targetIt] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (rootEnd != root.end() || targetIt == target.end()) return std::nullopt;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

std::optional<std::string> readInside(const std::string& folder, const std::string& path) {
  auto target = resolveInside(folder, path);
  if (!target) return std::nullopt;
  std::ifstream in(*target, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Copying zero bytes sets a fail flag on the output stream only, so an empty file gives an empty
  // string and not a failed read.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Guards against overflow upwards only, which is enough for a caller that passes an offset of at
// least 0 and a positive limit.
int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  return a + b;
}

}  // namespace

std::vector<std::string> resourceFiles(const std::string& folder) {
  std::vector<std::string> out;
  walk(fs::path(folder), "", out);
  return out;
}

std::string resourceSource(const std::string& relativePath) {
  const auto slash = relativePath.find('/');
  if (slash == std::string::npos) return "unknown";
  return lower(relativePath.substr(0, slash));
}

std::optional<std::string> resourcePreview(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  for (int i = 0; i < kPreviewLines && std::getline(in, line); ++i) {
    // Trimming lets an indented heading count and drops the "\r" of Windows line ends. A "#" with
    // no space after it is accepted too.
    auto t = trim(line);
    if (t.starts_with("#")) return std::string(t);
  }
  return std::nullopt;
}

// Works on text alone and does not check that the file exists; the caller has to read the result
// through readInside.
base::Result<std::string> resourcePathFromURI(const std::string& folder, const std::string& uri) {
  const std::string_view prefix = kResourceURIPrefix;
  if (!uri.starts_with(prefix)) return base::Fail("invalid resource uri");
  const std::string cleaned = base::CleanPath(std::string_view(uri).substr(prefix.size()));
  // Two dots anywhere in the cleaned path are refused, even inside a name such as "a..b.md".
  if (cleaned.find("..") != std::string::npos) return base::Fail("invalid path");
  // JoinPath keeps an absolute rest under the folder.
  return base::JoinPath(folder, cleaned);
}

std::string listResourceFiles(const std::string& folder, int64_t limit, int64_t offset) {
  const auto files = resourceFiles(folder);
  if (files.empty()) return "No resource files found in resources directory.";
  const auto count = static_cast<int64_t>(files.size());
  if (offset < 0) offset = 0;
  // Of 12 files, offset 10 with limit 5 gives end 12 and 2 shown; offset 20 gives 0 shown. The
  // capped sum keeps a huge limit from overflowing.
  const int64_t end = limit <= 0 ? count : std::min(saturatingAdd(offset, limit), count);
  const int64_t shown = offset < end ? end - offset : 0;

  std::string out = "# Available Resource Files\n\n";
  out += fmt::format("Found {} resource file(s). Showing {} starting at offset {}.\n\n", count,
                     shown, offset);
  for (int64_t i = offset; i < offset + shown; ++i) {
    const auto& rel = files[static_cast<size_t>(i)];
    out += fmt::format("## {}\n", base::ShowControls(rel));
    out += fmt::format("Source: {}\n", base::ShowControls(resourceSource(rel)));
    // A file that does not resolve inside the folder keeps its heading and source and only goes
    // without a preview.
    if (auto real = resolveInside(folder, base::JoinPath(folder, rel))) {
      if (auto preview = resourcePreview(real->string())) out += *preview + "\n";
    }
    out += "\n";
  }
  // The suggested offset is the first file not shown: 5 after offset 0 with limit 5.
  if (end < count) {
    out += fmt::format(
        "\nMore files available. Use offset={} to continue, or limit=0 to return all.\n", end);
  }
  out += "\nUse the `get_resource_file` tool to read the full contents of any file.\n";
  return out;
}

ResourceText getResourceFile(const std::string& folder, const std::string& name) {
  if (name.empty()) return {"Error: filename cannot be empty", true};
  const std::string cleaned = base::CleanPath(name);
  if (cleaned.find("..") != std::string::npos) {
    return {fmt::format("Error: Resource file is outside resources directory: {}",
                        base::ShowControls(name)),
            true};
  }
  const std::string path = base::JoinPath(folder, cleaned);
  if (!lower(path).ends_with(".md"))
    return {"Error: Only markdown (.md) files are supported", true};
  // A missing file, a folder and a link that leads outside all end in the same "not found" answer,
  // which lists the files there are.
  auto text = readInside(folder, path);
  if (!text) {
    std::string out = fmt::format("Error: Resource file '{}' not found.\n\nAvailable files:\n",
                                  base::ShowControls(name));
    for (const auto& rel : resourceFiles(folder)) out += "- " + base::ShowControls(rel) + "\n";
    return {out, true};
  }
  return {fmt::format("# Resource File: {}\n\n{}", base::ShowControls(name), *text), false};
}

mcp::ResourceHandler resourceReadHandler(std::string folder) {
  // The handler owns its copy of the folder name, so it can outlive the configuration it came
  // from.
  return [folder = std::move(folder)](const base::Context::Ptr&, const std::string& uri)
             -> std::variant<std::vector<mcp::ResourceContent>, mcp::RpcError> {
    auto path = resourcePathFromURI(folder, uri);
    std::optional<std::string> text;
    if (path) text = readInside(folder, *path);
    // A malformed URI and an unreadable file get the same error, with the URI sent back in its
    // data.
    if (!text) return mcp::RpcError{-32002, "Resource not found", {{"uri", uri}}};
    return std::vector<mcp::ResourceContent>{{uri, "text/markdown", std::move(*text)}};
  };
}

void addResourceTemplate(mcp::Server& server, const config::Config& cfg,
                         const logging::Logger& /*logger*/) {
  server.AddResourceTemplate(
      mcp::ResourceTemplate{std::string(kResourceURIPrefix) + "{path}", "resources",
                            "Markdown resources from the resources directory.", "text/markdown"},
      resourceReadHandler(cfg.ResourceDir));
}

}  // namespace velmo::app
