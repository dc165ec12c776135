#include "http/same_origin.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "base/text.h"
#include "http/reply.h"

namespace velmo::http {

namespace {

// "host[:port]" as lower-case host and port, the scheme's default port when none is given.
// Nothing when the text is not a plain authority.
bool splitAuthority(std::string_view authority, std::string_view defaultPort, std::string& host,
                    std::string& port) {
  if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string_view::npos) {
    return false;
  }
  size_t colon = std::string_view::npos;
  if (authority.front() == '[') {  // bracketed IPv6 literal
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = authority.rfind(':');
  }
  host = base::ToLowerASCII(authority.substr(0, colon));
  port = colon == std::string_view::npos ? std::string(defaultPort)
                                         : std::string(authority.substr(colon + 1));
  if (port.empty()) port = std::string(defaultPort);
  return !host.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool originMatchesHost(std::string_view origin, std::string_view hostHeader) {
  constexpr std::string_view kScheme = "http://";
  const std::string o = base::ToLowerASCII(origin);
  // The console is served over plain HTTP only; any other scheme is another origin.
  if (o.rfind(kScheme, 0) != 0) return false;
  std::string oHost, oPort, hHost, hPort;
  if (!splitAuthority(std::string_view(o).substr(kScheme.size()), "80", oHost, oPort)) {
    return false;
  }
  if (!splitAuthority(hostHeader, "80", hHost, hPort)) return false;
  return oHost == hHost && std::stoul("0" + oPort) == std::stoul("0" + hPort);
}

}  // namespace

bool IsSameOriginRequest(const Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return true;
  if (req.has_header("Sec-Fetch-Site")) {
    const std::string site = base::ToLowerASCII(req.get_header_value("Sec-Fetch-Site"));
    if (site != "same-origin" && site != "none") return false;
  }
  if (req.has_header("Origin")) {
    if (!req.has_header("Host")) return false;
    return originMatchesHost(req.get_header_value("Origin"), req.get_header_value("Host"));
  }
  return true;
}

Handler SameOriginGuard(Handler next) {
  return [next = std::move(next)](const Request& req, Response& res) {
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (!IsSameOriginRequest(req)) {
      return Error(res, "Forbidden: cross-origin request refused", 403);
    }
    next(req, res);
  };
}

}  // namespace velmo::http
