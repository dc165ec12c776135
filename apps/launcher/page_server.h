// The launcher page server on 127.0.0.1 (port 3236, or LAUNCHER_WEB_PORT as given): the page,
// its status and log routes, the stop route, the icons and the fonts. Every route sits behind
// the loopback Host check (a page of another site that rebinds its name to 127.0.0.1 must not
// read the log), and a stop from another origin is refused. The server has read and write
// time-outs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/handler.h"
#include "progress.h"

namespace velmo::launcher {

// What the routes serve from. The launcher's own is defaultPageSite().
struct PageSite {
  std::string baseFolder;                       // holds logs/ and web/static/
  std::function<std::string()> consoleAddress;  // asked afresh for every page
  std::function<LauncherProgress()> progress;   // one consistent reading
  std::function<bool()> requestStop;            // never blocks
  // Where this session's lines begin in the log file: the page's offsets count from there, so
  // it never shows earlier sessions. Unset: the start of the file.
  std::function<int64_t()> logStart = {};
};
PageSite defaultPageSite(const std::string& baseFolder);

// The routes, guarded.
http::Handler launcherPageHandler(PageSite site);

// "127.0.0.1:" and LAUNCHER_WEB_PORT trimmed, or "127.0.0.1:3236" when it is unset or blank.
std::string launcherListenAddress();

// Starts serving the working folder (the installation) in tasks of its own and gives the page
// address to open, "http://" + the listening address + "/launcher". When the address cannot be
// listened on (the port is taken by another program, or is no port), that is logged and nothing is
// given: the browser must not be sent to whatever else answers there.
std::optional<std::string> startLauncherWebUI();

// For the launcher's failure exits: marks the page's state "error" (keeping its phase) unless
// the page already moved on to the console, then keeps the page server answering until the
// page has polled that state and the log up to its end, for at most a few seconds.
void holdPageForFinalState();

// For a stop: the page's state becomes "stopped" with the phase "Velmo has stopped", and an
// open page gets a few seconds at most to read it.
void holdPageForStop();

}  // namespace velmo::launcher
