/*
 * Writes the markup for failures at three sizes: a complete page, a boxed fragment and a backend
 * notice. The texts are passed to the writer as values for the placeholders, in order, never
 * joined into the markup. The two public backend notices share one template and differ only in the
 * state they name.
 */
#include "webui/frame/errors_view.h"

namespace velmo::webui::views {

// A complete document with its own style block, so it still looks right when the console's style
// sheets cannot be loaded. The status is only printed as the large number; setting it on the HTTP
// response is left to the caller.
void ErrorPage(Html& w, int status, std::string_view message) {
  w.put(R"~(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Error - Velmo</title>
<style>
body{min-height:100vh;display:flex;align-items:center;justify-content:center;margin:0;padding:20px;box-sizing:border-box;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:#e0e0e0;background:linear-gradient(135deg,#1a1a2e 0%,#16213e 100%);}
.error-container{text-align:center;max-width:500px;}
.error-code{font-size:72px;font-weight:700;color:#00e5cc;margin-bottom:20px;}
.error-message{font-size:18px;color:#a0a0a0;margin-bottom:30px;}
.error-link{display:inline-block;padding:12px 24px;background:linear-gradient(135deg,#00e5cc 0%,#5b9eff 100%);color:#fff;text-decoration:none;border-radius:8px;font-weight:600;transition:all 0.3s ease;}
.error-link:hover{transform:translateY(-2px);box-shadow:0 8px 20px rgba(0,229,204,0.3);}
</style>
</head>
<body>
<div class="error-container">
<div class="error-code">{}</div>
<div class="error-message">{}</div>
<a href="/ui/" class="error-link">Back to Dashboard</a>
</div>
</body>
</html>
)~",
        status, message);
}

// A fragment to be placed inside an existing page. Its styles are inline, so it needs no class
// from the surrounding page.
void ErrorBox(Html& w, std::string_view message) {
  w.put(
      R"~(<div style="padding:40px;text-align:center;background:rgba(255, 59, 48, 0.1);border:2px solid rgba(255, 59, 48, 0.3);border-radius:12px;">
<svg width="48" height="48" viewBox="0 0 24 24" fill="none" stroke="#ff3b30" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" style="margin-bottom:16px;"><circle cx="12" cy="12" r="10"></circle><line x1="12" y1="8" x2="12" y2="12"></line><line x1="12" y1="16" x2="12.01" y2="16"></line></svg>
<h3 style="color:#ff3b30;font-size:18px;margin-bottom:8px;">Error</h3>
<p style="color:#a0a0a0;font-size:14px;">{}</p>
</div>)~",
      message);
}

namespace {

// The state completes the sentence "The backend service is ...", so it has to be a phrase such as
// "not running". The detail gets a paragraph of its own below, which is written even when the
// detail is empty.
void backendNotice(Html& w, std::string_view state, std::string_view detail) {
  w.put(R"~(<div class="backend-down" role="alert">
<svg class="backend-down-icon" width="22" height="22" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M18.36 6.64a9 9 0 1 1-12.73 0"/><line x1="12" y1="2" x2="12" y2="12"/></svg>
<div class="backend-down-body">
<p class="backend-down-title">The backend service is {} — see <a href="/ui/status">Status</a></p>
<p class="backend-down-detail">{}</p>
</div>
</div>)~",
        state, detail);
}

}  // namespace

// For a backend that nothing answers for; the wording is fixed here so that every page says the
// same.
void BackendDownNotice(Html& w, std::string_view detail) {
  backendNotice(w, "not running", detail);
}

// For a backend that gave no answer in time, which calls for a different remedy than starting it.
void BackendNotRespondingNotice(Html& w, std::string_view detail) {
  backendNotice(w, "not responding", detail);
}

}  // namespace velmo::webui::views
