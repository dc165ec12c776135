// The console lives at a fixed loopback address that any program may take while Velmo is down,
// so nothing served there by another program may run in a console page or outlive the next
// start. Console answers carry this start's value (the pages swap in nothing without it) and a
// policy that lets the pages run only their own scripts; the first visit of a browser in each
// start empties what it cached for the address; and a service worker left on the address is
// replaced, at the browser's next update check of it, by one that removes itself.
#pragma once

#include <string_view>

#include "http/handler.h"

namespace velmo::webui {

// The pages' own scripts only. Alpine.js and htmx's hx-on evaluate the expressions written in
// the markup, hence 'unsafe-eval'; the views set inline style attributes, hence the style rule.
inline constexpr std::string_view kConsolePolicy =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'; worker-src 'none'";

// The cookie that tells a browser's first visit of this start from its later ones.
inline constexpr std::string_view kStartCookie = "velmo_start";

// Marks a console answer: the start value, the policy, and on a browser's first visit of this
// start an order to drop its cache of the address (with the cookie that ends the first visit).
void markConsoleAnswer(const http::Request& req, http::Response& res);

// A browser fetching a service worker's script (header "Service-Worker: script"), for any path,
// gets a worker that clears the caches, unregisters itself and reloads the pages it held; every
// other request goes to next. No Clear-Site-Data "storage" here: it would drop the registration
// before the replacement could reload those pages, leaving them the foreign worker's.
http::Handler RemoveForeignWorkers(http::Handler next);

}  // namespace velmo::webui
