// The short result line that console actions answer with: a span of class "apply-result" and
// "apply-ok" or "apply-err" holding the message as text.
#pragma once

#include <string_view>

#include "webui/frame/html.h"

namespace velmo::webui::views {

void ApplyResult(Html& w, bool ok, std::string_view message);

}  // namespace velmo::webui::views
