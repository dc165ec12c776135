// The launcher page: one self-contained document (styles and script inline) showing the
// start-up's progress and state, the launcher log as a coloured terminal, a link to the web
// console and a stop button. Only the console address changes between requests, and it goes in
// escaped for an HTML attribute. The script's ansiToHtml turns colour codes into markup and
// escapes every piece of log text it inserts.
#pragma once

#include <string>

namespace velmo::launcher {

std::string launcherPageHTML(const std::string& consoleAddress);

}  // namespace velmo::launcher
