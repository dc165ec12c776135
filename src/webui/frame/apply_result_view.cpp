/*
 * Picks one of two span templates by ok; the message fills the placeholder in both alike.
 */
#include "webui/frame/apply_result_view.h"

namespace velmo::webui::views {

void ApplyResult(Html& w, bool ok, std::string_view message) {
  if (ok) {
    w.put(R"~(<span class="apply-result apply-ok">{}</span>)~", message);
  } else {
    w.put(R"~(<span class="apply-result apply-err">{}</span>)~", message);
  }
}

}  // namespace velmo::webui::views
