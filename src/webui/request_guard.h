// The console's request guard. The loopback guard in front of the router admits any local page
// (any port), so a page served by another local program could post to the console. Requests
// that change something (every method but GET and HEAD) are refused with 403 when the browser
// says they come from another site: a Sec-Fetch-Site other than "same-origin" or "none", or an
// Origin whose scheme, host and port differ from the request's own. Requests without those
// headers (curl, scripts) pass. Every answer also forbids being framed by another page.
#pragma once

#include "http/handler.h"

namespace velmo::webui {

// True when the request may go on: a safe method, or no sign of another origin.
bool isSameOriginRequest(const http::Request& req);

// Wraps a console handler with the check and the anti-framing headers.
http::Handler guardConsoleHandler(http::Handler next);

}  // namespace velmo::webui
