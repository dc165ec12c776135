/*
 * Checks the text writeBanner puts on a stream for a given host, port and colour flag, writing to
 * a string stream so that no terminal is needed. The plain form is compared whole, the coloured
 * one only by two of its lines.
 */
#include "banner.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velmo::app {
namespace {

// The console's own pages (no address that only redirects) and nothing about other systems.
TEST(BannerTest, PlainTextOffATerminal) {
  std::ostringstream out;
  writeBanner(out, "127.0.0.1", 3235, false);
  const std::string rule(70, '=');
  // Equality covers blank lines and spacing too, so a page added, dropped or reordered fails here.
  // Labels fill 20 columns plus one space: "Dashboard:" has 10 characters, so 11 spaces follow.
  EXPECT_EQ(out.str(), "\n" + rule + "\n" + "  Web UI is ready and available at:\n" + rule + "\n" +
                           "  Dashboard:           http://127.0.0.1:3235/ui/\n"
                           "  Search:              http://127.0.0.1:3235/ui/search\n"
                           "  Ingest:              http://127.0.0.1:3235/ui/ingest\n"
                           "  Documents:           http://127.0.0.1:3235/ui/documents\n"
                           "  MCP setup:           http://127.0.0.1:3235/ui/mcp\n"
                           "  Status:              http://127.0.0.1:3235/ui/status\n" +
                           rule + "\n" +
                           "  STDIO: point your MCP client to `bin/velmo` with --transport stdio "
                           "(or set MCP_SERVER_TRANSPORT=stdio)\n" +
                           rule + "\n\n");
}

TEST(BannerTest, ColourSequencesCountTowardsTheLabelWidth) {
  std::ostringstream out;
  writeBanner(out, "localhost", 8080, true);
  const std::string text = out.str();
  // "Search:" with its sequences is 18 characters, padded to 20; "Dashboard:" is 21, unpadded.
  EXPECT_NE(text.find("  \033[1;36mSearch:\033[0m   http://localhost:8080/ui/search\n"),
            std::string::npos);
  // At 21 characters the label already exceeds the 20-column field, leaving just the separating
  // space before the URL.
  EXPECT_NE(text.find("  \033[1;36mDashboard:\033[0m http://localhost:8080/ui/\n"),
            std::string::npos);
}

}  // namespace
}  // namespace velmo::app
