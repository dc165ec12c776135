#include "banner.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velmo::app {
namespace {

TEST(BannerTest, PlainTextOffATerminal) {
  std::ostringstream out;
  writeBanner(out, "127.0.0.1", 3235, false);
  const std::string rule(70, '=');
  EXPECT_EQ(out.str(),
            "\n" + rule + "\n" +
                "  Web UI is ready and available at:\n" + rule + "\n" +
                "  Dashboard:           http://127.0.0.1:3235/ui/\n"
                "  Search:              http://127.0.0.1:3235/ui/search\n"
                "  Ingest:              http://127.0.0.1:3235/ui/ingest\n"
                "  Metrics:             http://127.0.0.1:3235/ui/metrics\n"
                "  Sources:             http://127.0.0.1:3235/ui/sources\n" +
                rule + "\n" +
                "  STDIO: point your MCP client to `bin/velmo` (or `bin/velmo.exe` on Windows) "
                "with --transport stdio (or set MCP_SERVER_TRANSPORT=stdio)\n"
                "  ✓ Web UI works on both Linux and Windows\n"
                "  ✓ All features available cross-platform\n" +
                rule + "\n\n");
}

TEST(BannerTest, ColourSequencesCountTowardsTheLabelWidth) {
  std::ostringstream out;
  writeBanner(out, "localhost", 8080, true);
  const std::string text = out.str();
  // "Search:" with its sequences is 18 characters, padded to 20; "Dashboard:" is 21, unpadded.
  EXPECT_NE(text.find("  \033[1;36mSearch:\033[0m   http://localhost:8080/ui/search\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \033[1;36mDashboard:\033[0m http://localhost:8080/ui/\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \033[1;32m✓\033[0m Web UI works on both Linux and Windows\n"),
            std::string::npos);
}

}  // namespace
}  // namespace velmo::app
