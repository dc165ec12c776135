/*
 * Writes the page in two fixed pieces with the caller's content between them, all into the same
 * Html. The first piece opens the main container and the second closes it, so the two must be
 * changed together. The content writes its own markup; the title and the other values are escaped
 * as they fill their holes.
 */
#include "webui/frame/layout_view.h"

#include "webui/frame/this_start.h"

namespace velmo::webui::views {

std::string_view getCurrentYear() { return "2026"; }

void Layout(Html& w, std::string_view title, const Fragment& content) {
  // The two holes take this start's value and the title, in that order; another "{}" in the
  // literal without a value to match would stop the build.
  w.put(R"~(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<meta name="description" content="Velmo - RAG Orchestration Control Panel">
<meta name="velmo-start" content="{}">
<title>{} - Velmo</title>
<link rel="icon" href="/ui/static/favicon.png" type="image/png">
<link rel="icon" href="/ui/static/favicon.ico" type="image/x-icon">
<link rel="stylesheet" href="/ui/static/styles.css">
<link rel="stylesheet" href="/ui/static/fonts/fonts.css">
<link rel="stylesheet" href="/ui/static/prism.css">
</head>
<body>
<nav class="navbar">
<div class="navbar-inner">
<a href="/ui/" class="brand" style="text-decoration:none;">
<div class="logo-wrap"><img src="/ui/static/assets/velmo-logo.svg" class="logo" alt="Velmo"></div>
<div class="brand-text">
<div class="title">Velmo <span class="logo-tag">BETA</span></div>
<div class="subtitle">Private Local Vault</div>
</div>
</a>
<button id="nav-hamburger" class="nav-hamburger" type="button" aria-label="Toggle navigation" aria-expanded="false"><span class="hamburger-line"></span><span class="hamburger-line"></span><span class="hamburger-line"></span></button>
<div id="nav-links" class="nav-links">
<a href="/ui/" class="nav-link">Dashboard</a>
<a href="/ui/ingest" class="nav-link">Ingest</a>
<a href="/ui/documents" class="nav-link">Documents</a>
<a href="/ui/search" class="nav-link">Search</a>
<a href="/ui/mcp" class="nav-link">MCP</a>
<a href="/ui/status" class="nav-link">Status</a>
</div>
<div class="nav-actions">
<button id="theme-toggle" class="button button-ghost button-sm" type="button" aria-pressed="false">Light Mode</button>
</div>
</div>
</nav>
<main class="main-content">
<div class="container">
)~",
        ThisStart(), title);
  // The content must be callable: an empty std::function throws std::bad_function_call here, with
  // the first piece already in w.
  content(w);
  // Scripts without defer run in the order listed, so prism.min.js has to stay ahead of its
  // language files, which add to the object it creates. The deferred ones wait until the whole
  // document is parsed.
  w.put(R"~(
</div>
</main>
<footer class="footer">
<div class="footer-inner">
<div class="footer-left"><p class="footer-text">&copy; {} Velmo &middot; Your knowledge stays on this machine</p></div>
<div class="footer-right"><span class="footer-badge">Powered by <span class="footer-badge-accent">VELMO</span></span></div>
</div>
</footer>
<script src="/ui/static/start-check.js"></script>
<script src="/ui/static/htmx.min.js"></script>
<script src="/ui/static/alpine.min.js" defer></script>
<script src="/ui/static/prism.min.js"></script>
<script src="/ui/static/prism-python.min.js"></script>
<script src="/ui/static/prism-javascript.min.js"></script>
<script src="/ui/static/prism-go.min.js"></script>
<script src="/ui/static/prism-cpp.min.js"></script>
<script src="/ui/static/prism-fortran.min.js"></script>
<script src="/ui/static/theme-toggle.js"></script>
<script src="/ui/static/toast.js"></script>
<script src="/ui/static/clipboard.js" defer></script>
</body>
</html>
)~",
        getCurrentYear());
}

}  // namespace velmo::webui::views
