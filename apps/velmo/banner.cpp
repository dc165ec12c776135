#include "banner.h"

#include <fmt/format.h>

#include <utility>

namespace velmo::app {

namespace {

// The console's own pages; the older addresses that only redirect to one of them are left out.
constexpr std::pair<const char*, const char*> kConsolePages[] = {
    {"Dashboard:", "/ui/"},          {"Search:", "/ui/search"}, {"Ingest:", "/ui/ingest"},
    {"Documents:", "/ui/documents"}, {"MCP setup:", "/ui/mcp"}, {"Status:", "/ui/status"},
};

}  // namespace

void writeBanner(std::ostream& out, const std::string& host, int64_t port, bool colour) {
  const std::string base = fmt::format("http://{}:{}", host, port);
  const std::string rule(70, '=');
  auto label = [&](const char* text) {
    return colour ? fmt::format("\033[1;36m{}\033[0m", text) : std::string(text);
  };
  out << "\n" << rule << "\n";
  out << "  Web UI is ready and available at:\n";
  out << rule << "\n";
  // The width counts the colour sequences too, as the labels are padded with them.
  for (const auto& [name, path] : kConsolePages) {
    out << fmt::format("  {:<20} {}{}\n", label(name), base, path);
  }
  out << rule << "\n";
  out << "  STDIO: point your MCP client to `bin/velmo` with --transport stdio "
         "(or set MCP_SERVER_TRANSPORT=stdio)\n";
  out << rule << "\n\n";
  out.flush();
}

}  // namespace velmo::app
