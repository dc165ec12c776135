// Command-line words a user pastes into a shell.
#include "base/shell_quote.h"

#include <gtest/gtest.h>

namespace velmo::base {
namespace {

// A quote inside a quoted word closes the quoting, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. Brackets and a leading tilde are quoted because a shell can expand them. The
// empty word needs '' or it would vanish from the command line.
TEST(ShellQuote, PlainWordsStayQuotedOnesCannotSplitOrExpand) {
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"/opt/velmo/bin/velmo", "/opt/velmo/bin/velmo"},
      {"http://127.0.0.1:3235/mcp", "http://127.0.0.1:3235/mcp"},
      {"/home/me/my apps/velmo", "'/home/me/my apps/velmo'"},
      {"/tmp/$(touch pwned)/velmo", "'/tmp/$(touch pwned)/velmo'"},
      {"/tmp/it's/velmo", "'/tmp/it'\\''s/velmo'"},
      {"C:\\Apps\\bin\\velmo.exe", "'C:\\Apps\\bin\\velmo.exe'"},
      {"http://[::1]:3235/mcp", "'http://[::1]:3235/mcp'"},
      {"~/velmo", "'~/velmo'"},
      {"/srv/caf\xC3\xA9/velmo", "'/srv/caf\xC3\xA9/velmo'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.word), c.want) << c.word;
}

}  // namespace
}  // namespace velmo::base
