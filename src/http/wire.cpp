/*
 * Turns received bytes into a Request and builds the text of reply heads and chunk lines. On the
 * way in, blank lines are dropped, FaultyHead judges the parsed head, and FillRequest copies it
 * into a Request, reading the Range header last. On the way out, ApplyRange has to run before
 * Head, because it sets the status and the Content-Range that Head writes.
 */
#include "http/wire.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <charconv>

namespace velmo::http::detail {

namespace {

std::string ReasonFor(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return reason.empty() ? "Unknown" : std::string(reason);
}

// An absolute-form request target ("http://host/path?q", RFC 9112 §3.2.2): its authority and
// the origin-form rest ("/path?q"). Nothing for any other form.
std::optional<std::pair<std::string, std::string>> SplitAbsoluteForm(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  const size_t mark = target.find("://");
  if (mark == std::string_view::npos) return std::nullopt;
  const beast::string_view scheme(target.data(), mark);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return std::nullopt;
  std::string_view rest = target.substr(mark + 3);
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // Drops a user part: "user@host:80" leaves "host:80".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (path.front() == '?') path.insert(0, "/");
  return std::pair{std::string(authority), std::move(path)};
}

// One "bytes=first-last" range; nothing for any other form (several ranges are served whole).
Ranges ParseRange(std::string_view value) {
  if (!value.starts_with("bytes=")) return {};
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return {};
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return {};
  // An empty side becomes -1, the mark for missing: "500-" gives {500, -1} and "-200" gives {-1,
  // 200}. from_chars also reads a minus sign, so negative numbers are refused; otherwise "5--1"
  // would pass as "5-".
  auto number = [](std::string_view text) -> std::optional<ssize_t> {
    if (text.empty()) return ssize_t{-1};
    ssize_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
  };
  auto first = number(value.substr(0, dash)), last = number(value.substr(dash + 1));
  if (!first || !last || (*first < 0 && *last < 0) ||
      (*first >= 0 && *last >= 0 && *last < *first)) {
    return {};
  }
  return {{*first, *last}};
}

}  // namespace

// In HTTP a reply with one of these statuses ends at its head, so body bytes after it would be
// read as the next reply.
bool BodylessStatus(int status) { return status < 200 || status == 204 || status == 304; }

std::string Head(int status, const Headers& headers, std::optional<size_t> length, bool chunked,
                 std::string_view connection) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonFor(status));
  for (const auto& [name, value] : headers) {
    // The server decides how the body is framed and whether the connection stays.
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;
    }
    out.append(name).append(": ").append(value).append("\r\n");
  }
  // Chunked wins over a length, as HTTP/1.1 forbids sending both; with neither, the head says
  // nothing about framing.
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (length) {
    out += fmt::format("Content-Length: {}\r\n", *length);
  }
  if (!connection.empty()) out.append("Connection: ").append(connection).append("\r\n");
  out += "\r\n";
  return out;
}

// The size is in hex, so 255 gives "ff". Zero opens the chunk that ends the body, so an empty
// piece of data must not be framed with it.
std::string ChunkHeader(size_t n) { return fmt::format("{:x}\r\n", n); }

bool FaultyHead(const RequestParser& parser, std::string_view raw) {
  bool line_start = false;  // the request line itself may not start with a blank either way
  for (const char c : raw) {
    if (line_start && (c == ' ' || c == '\t')) return true;
    line_start = c == '\n';
  }
  const auto& head = parser.get();
  const size_t hosts = head.count(bhttp::field::host);
  // Beast holds the version as major times ten plus minor, so 11 is HTTP/1.1. A 1.0 head may leave
  // Host out but may not repeat it.
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return true;
  if (head.count(bhttp::field::transfer_encoding) > 0) {
    if (head.version() < 11 || !parser.chunked()) return true;
  }
  return false;
}

bool SkipBlankLines(beast::flat_buffer& buffer) {
  for (;;) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (data.starts_with("\r\n")) {
      buffer.consume(2);
    } else if (data.starts_with("\n")) {
      buffer.consume(1);
    } else {
      // An empty buffer gives true, and so does a CR followed by other bytes, which stays for the
      // parser to judge.
      return data != "\r";
    }
  }
}

bool HasBareLineFeed(const beast::flat_buffer& buffer) {
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  for (size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if (at == 0 || data[at - 1] != '\r') return true;
  }
  return false;
}

void FillRequest(const RequestParser::value_type& head, Request& req) {
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  auto absolute = SplitAbsoluteForm(req.target);
  if (absolute) req.target = std::move(absolute->second);
  const size_t query = req.target.find('?');
  req.path = DecodeUrl(std::string_view(req.target).substr(0, query), false);
  if (query != std::string::npos)
    ParseQuery(std::string_view(req.target).substr(query + 1), req.params);
  for (const auto& field : head) {
    if (absolute && field.name() == bhttp::field::host) continue;
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  if (absolute) req.headers.emplace("Host", std::move(absolute->first));
  if (req.method == "GET") req.ranges = ParseRange(req.get_header_value("Range"));
}

std::pair<size_t, size_t> ApplyRange(const Request& req, Response& res, size_t size) {
  if (req.ranges.size() != 1 || (res.status != 200 && res.status != 206)) return {0, size};
  auto [first, last] = req.ranges.front();
  size_t from, to;  // inclusive
  // A missing first means the last n bytes: for size 1000, "-200" gives 800 to 999. A suffix
  // longer than the body is cut to all of it, and "-0" sets from to size, which leads to the 416
  // below.
  if (first < 0) {
    const size_t n = std::min(static_cast<size_t>(last), size);
    from = size - n;
    to = size == 0 ? 0 : size - 1;
    if (n == 0) from = size;
  } else {
    from = static_cast<size_t>(first);
    // For size 1000, "900-1200" is cut to 900-999, 100 bytes. With an empty body size - 1 wraps
    // round, but the check below returns before `to` is used.
    to = last < 0 ? size - 1 : std::min(static_cast<size_t>(last), size - 1);
  }
  if (size == 0 || from >= size) {
    res.status = 416;
    res.set_header("Content-Range", fmt::format("bytes */{}", size));
    return {0, 0};
  }
  res.status = 206;
  res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", from, to, size));
  return {from, to - from + 1};
}

Canned TooLarge(size_t limit) {
  return {413, fmt::format("Payload Too Large: the request body exceeds {} bytes\n", limit)};
}

std::string CannedReply(const Canned& c) {
  Headers headers{{"Content-Type", std::string(kPlain)}};
  return Head(c.status, headers, c.text.size(), false, "close") + c.text;
}

}  // namespace velmo::http::detail
