// Protection against DNS rebinding for a server on the loopback address without
// authentication: while the listener is bound to a loopback address, a request whose Host or
// Origin names anything other than localhost, 127.0.0.1 or [::1] (any port) is refused with
// 403 before it reaches any route. Stateless; safe on every request thread.
#pragma once

#include <string_view>

#include "http/handler.h"

namespace velmo::http {

// True for "localhost", "::1", "[::1]" and any 127.x.x.x address.
bool IsLoopbackHost(std::string_view host);

// True when a Host header value (host with optional port) is one of the allowed names.
bool IsAllowedHostHeader(std::string_view host_header);

// True when an Origin header value ("scheme://host[:port]") names an allowed host.
bool IsAllowedOrigin(std::string_view origin);

// Wraps `next` with the check when `listen_host` is a loopback address and `disabled` is false
// (MCP_DISABLE_LOCALHOST_PROTECTION); otherwise gives `next` back unchanged.
Handler LoopbackGuard(Handler next, std::string_view listen_host, bool disabled);

}  // namespace velmo::http
