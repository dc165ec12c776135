// The Markdown files of the resources folder, offered to MCP clients through the template
// "resource://resources/{path}" and through the two resource tools. Everything is read from the
// file system at call time. No read ever leaves the folder: paths are cleaned, ".." refused,
// and a file reached through a symbolic link must still resolve inside the folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "logging/logger.h"
#include "mcp/server.h"

namespace velmo::app {

inline constexpr const char* kResourceURIPrefix = "resource://resources/";

// Relative paths (forward slashes) of the files below folder whose names end in ".md" in any
// case, depth first, each folder's entries in lexical order. A missing folder gives none.
std::vector<std::string> resourceFiles(const std::string& folder);
// The first segment, lower-cased, of a path with at least two segments; else "unknown".
std::string resourceSource(const std::string& relativePath);
// The first heading among the first 10 lines, trimmed.
std::optional<std::string> resourcePreview(const std::string& path);

// The file a template URI names: "invalid resource uri" or "invalid path" when it names none.
base::Result<std::string> resourcePathFromURI(const std::string& folder, const std::string& uri);

struct ResourceText {
  std::string text;
  bool is_error = false;
};

std::string listResourceFiles(const std::string& folder, int64_t limit, int64_t offset);
ResourceText getResourceFile(const std::string& folder, const std::string& name);

// The read handler of the template: the file's text, or -32002 "Resource not found".
mcp::ResourceHandler resourceReadHandler(std::string folder);
void addResourceTemplate(mcp::Server& server, const config::Config& cfg,
                         const logging::Logger& logger);

}  // namespace velmo::app
