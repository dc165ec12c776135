/*
 * Wraps a handler so that, on a loopback listener, a request whose Host or Origin header names
 * another host gets a 403 and never reaches it. LoopbackGuard decides once, when the handler is
 * wrapped, whether to check at all; the wrapper then checks Host before Origin on each request.
 * Both checks cut their header down to a bare host with HostPart and compare it with the same
 * three names.
 */
#include "http/host_guard.h"

#include <cctype>
#include <string>
#include <utility>

namespace velmo::http {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 may be, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "name", "name:port", "[v6]" or "[v6]:port" to the name ("[v6]" kept bracketed); empty when
// the text is not of that shape.
std::string_view HostPart(std::string_view authority) {
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && IsPort(rest.substr(1)))) return {};
    return authority.substr(0, close + 1);
  }
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return authority;
  // An unbracketed IPv6 address ends here: "::1" splits at its first colon, and ":1" is no port.
  if (!IsPort(authority.substr(colon + 1))) return {};
  return authority.substr(0, colon);
}

// The empty result HostPart gives for malformed text matches none of these, so such a header is
// refused.
bool IsAllowedName(std::string_view host) {
  return EqualsNoCase(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

void Forbid(Response& res, std::string_view what) {
  res.status = 403;
  res.set_content("Forbidden: " + std::string(what) + " not allowed", "text/plain; charset=utf-8");
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (EqualsNoCase(host, "localhost") || host == "::1" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  // -1 means the current part has no digit yet, so "127..1" fails at its second dot and "127.0.0."
  // at the end.
  int value = -1;
  for (char c : host) {
    if (c == '.') {
      if (value < 0) return false;
      ++parts;
      value = -1;
    } else if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      // Checked after each digit, so value never grows enough to overflow.
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && value >= 0;
}

bool IsAllowedHostHeader(std::string_view host_header) {
  return IsAllowedName(HostPart(host_header));
}

bool IsAllowedOrigin(std::string_view origin) {
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;  // also "null": an opaque origin
  std::string_view scheme = origin.substr(0, scheme_end);
  if (!EqualsNoCase(scheme, "http") && !EqualsNoCase(scheme, "https")) return false;
  std::string_view authority = origin.substr(scheme_end + 3);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.find_first_of("/@?#") != std::string_view::npos) return false;
  return IsAllowedName(HostPart(authority));
}

Handler LoopbackGuard(Handler next, std::string_view listen_host, bool disabled) {
  if (disabled || !IsLoopbackHost(listen_host)) return next;
  return [next = std::move(next)](const Request& req, Response& res) {
    // A missing header names nothing; browsers, the attackers here, always send Host.
    if (req.has_header("Host") && !IsAllowedHostHeader(req.get_header_value("Host"))) {
      Forbid(res, "Host");
      return;
    }
    if (req.has_header("Origin") && !IsAllowedOrigin(req.get_header_value("Origin"))) {
      Forbid(res, "Origin");
      return;
    }
    next(req, res);
  };
}

}  // namespace velmo::http
