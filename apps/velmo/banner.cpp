#include "banner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velmo::app {

void writeBanner(std::ostream& out, const std::string& host, int64_t port, bool colour) {
  const std::string base = fmt::format("http://{}:{}", host, port);
  const std::string rule(70, '=');
  auto label = [&](const char* text) {
    return colour ? fmt::format("\033[1;36m{}\033[0m", text) : std::string(text);
  };
  const std::string check = colour ? "\033[1;32m✓\033[0m" : "✓";
  out << "\n" << rule << "\n";
  out << "  Web UI is ready and available at:\n";
  out << rule << "\n";
  // The width counts the colour sequences too, as the labels are padded with them.
  out << fmt::format("  {:<20} {}/ui/\n", label("Dashboard:"), base);
  out << fmt::format("  {:<20} {}/ui/search\n", label("Search:"), base);
  out << fmt::format("  {:<20} {}/ui/ingest\n", label("Ingest:"), base);
  out << fmt::format("  {:<20} {}/ui/metrics\n", label("Metrics:"), base);
  out << fmt::format("  {:<20} {}/ui/sources\n", label("Sources:"), base);
  out << rule << "\n";
  out << "  STDIO: point your MCP client to `bin/velmo` (or `bin/velmo.exe` on Windows) with "
         "--transport stdio (or set MCP_SERVER_TRANSPORT=stdio)\n";
  out << fmt::format("  {} Web UI works on both Linux and Windows\n", check);
  out << fmt::format("  {} All features available cross-platform\n", check);
  out << rule << "\n\n";
  out.flush();
}

bool isTerminalStdout() {
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace velmo::app
