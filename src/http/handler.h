// The one handler shape of the HTTP side: cpp-httplib's request and response, so MCP, the web
// console and the start-up pages plug into the same router and server.
#pragma once

#include <functional>

#include <httplib.h>

namespace velmo::http {

using Request = httplib::Request;
using Response = httplib::Response;
using Handler = std::function<void(const Request&, Response&)>;

}  // namespace velmo::http
