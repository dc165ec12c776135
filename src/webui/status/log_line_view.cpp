#include "webui/status/status_view.h"

namespace velmo::webui::views {

// One line per element, so a pane can filter lines by their data-level alone.
void LogLine(Html& w, const LogEntry& l) {
  w.put(
      R"~(<div class="log-line" data-level="{}"><span class="log-timestamp">{}</span> <span class="log-level {}">{}</span> <span class="log-message">{}</span></div>
)~",
      l.Level, l.Timestamp, l.Color, l.Level, l.Message);
}

}  // namespace velmo::webui::views
