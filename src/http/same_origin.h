// The request guard of our local pages (the web console, the launcher page). The loopback guard
// admits any local page (any port), so a page served by another local program could post to
// them. Requests that change something (every method but GET and HEAD) are refused with 403 when
// the browser says they come from another site: a Sec-Fetch-Site other than "same-origin" or
// "none", or an Origin whose scheme, host and port differ from the request's own. Requests
// without those headers (curl, scripts) pass. Every answer also forbids being framed by another
// page.
#pragma once

#include "http/handler.h"

namespace velmo::http {

// True when the request may go on: a safe method, or no sign of another origin.
bool IsSameOriginRequest(const Request& req);

// Wraps a handler with the check and the anti-framing headers.
Handler SameOriginGuard(Handler next);

}  // namespace velmo::http
