/*
 * Supplies the two HTML answers a client can get while the server is not serving, and the escaping
 * they rely on. The waiting page is one constant sent as it stands. The failure page is joined
 * from three constant pieces, with the failure text and the log lines escaped between them. It is
 * built when its handler is made, so a request only copies finished text into the response.
 */
#include "startup_pages.h"

#include <memory>

namespace velmo::app {

namespace {

// The 5 in the refresh tag matches the Retry-After value in startingUpHandler, so change both
// together. The styles are inline, so the page loads no further resource.
constexpr std::string_view kStartingUpPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="refresh" content="5">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velmo - Starting Up</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f1115;color:#e6edf3;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.box{max-width:480px;padding:32px;text-align:center}
.spinner{width:40px;height:40px;margin:0 auto 8px;border:4px solid #2d333b;border-top-color:#00e5cc;border-radius:50%;animation:spin .9s linear infinite}
@keyframes spin{to{transform:rotate(360deg)}}
h1{color:#00e5cc;font-size:24px;margin:0 0 8px}
p{color:#b4beca}
.hint{color:#636e7a;font-size:14px}
</style>
</head>
<body>
<div class="box">
<div class="spinner"></div>
<h1>Velmo is starting up&hellip;</h1>
<p>Loading models and starting services.<br>This may take 30&ndash;60 seconds on first run.</p>
<p class="hint">This page will refresh automatically.</p>
</div>
</body>
</html>
)";

// Ends inside the open error box: kFailedMiddle closes that box and opens the log box, which
// kFailedTail closes. The pieces only form valid HTML when joined in this order. Both boxes use
// pre-wrap, so whitespace added next to the seams would show on the page.
constexpr std::string_view kFailedHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velmo - Startup Failed</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f1115;color:#e6edf3;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.box{max-width:700px;width:100%;padding:32px;box-sizing:border-box}
h1{color:#ff6b6b;font-size:24px;margin:0 0 16px}
h2{color:#00e5cc;font-size:18px;margin:24px 0 8px}
.error{border:1px solid #ff6b6b;border-radius:8px;padding:12px;font-family:ui-monospace,Menlo,Consolas,monospace;font-size:14px;white-space:pre-wrap;word-break:break-word}
.logs{border:1px solid #2d333b;border-radius:8px;padding:12px;font-family:ui-monospace,Menlo,Consolas,monospace;font-size:12px;color:#b4beca;white-space:pre-wrap;word-break:break-word;max-height:400px;overflow-y:auto}
li{color:#b4beca;margin:4px 0}
code{color:#e6edf3;background:#1c2128;padding:1px 4px;border-radius:4px}
</style>
</head>
<body>
<div class="box">
<h1>Velmo failed to start</h1>
<div class="error">)";

constexpr std::string_view kFailedMiddle = R"(</div>
<h2>Recent Python Logs</h2>
<div class="logs">)";

constexpr std::string_view kFailedTail = R"(</div>
<h2>Suggested Fixes</h2>
<ul>
<li>Check <code>logs/velmo-python.log</code> for full error details</li>
<li>Verify <code>.venv/</code> exists and dependencies are installed</li>
<li>Restart Velmo after fixing the issue</li>
</ul>
</div>
</body>
</html>
)";

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

}  // namespace

// The string is built on the first call, which C++ makes safe for concurrent callers, and the
// reference stays valid for later requests.
const std::string& startingUpPage() {
  static const std::string page(kStartingUpPage);
  return page;
}

void startingUpHandler(const http::Request&, http::Response& res) {
  res.status = 503;
  res.set_header("Retry-After", "5");
  res.set_content(startingUpPage(), std::string(kHTMLType));
}

// Works in one pass over the input, so the ampersand of an entity just written is never escaped
// again: a<b becomes a&lt;b. Bytes of multi-byte UTF-8 characters match no case and pass through
// unchanged.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string startupFailedPage(std::string_view failure, const std::vector<std::string>& lines) {
  std::string page(kFailedHead);
  page += escapeHTML(failure);
  page += kFailedMiddle;
  if (lines.empty()) {
    page += "(no Python log output captured)";
  } else {
    for (const auto& line : lines) {
      page += escapeHTML(line);
      // The log box keeps line breaks, so a plain newline is enough to separate entries.
      page += '\n';
    }
  }
  page += kFailedTail;
  return page;
}

http::Handler startupErrorHandler(std::string failure, std::vector<std::string> lines) {
  // Copies of the returned handler share this one constant page, so it needs no lock and outlives
  // the arguments it was made from.
  auto page = std::make_shared<const std::string>(startupFailedPage(failure, lines));
  return [page](const http::Request&, http::Response& res) {
    res.status = 503;
    res.set_content(*page, std::string(kHTMLType));
  };
}

}  // namespace velmo::app
