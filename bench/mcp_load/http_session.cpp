/*
 * Carries MCP messages over HTTP and turns the answers into results a load run can count. Post
 * sends one message and stores the status, body and stream flag; Open runs the handshake on top of
 * it and keeps the values that later requests send as headers. HttpToolWorker splits a tool call
 * into a Post and a later check of what Post stored, so the two must alternate. TryInitialize
 * probes with a client of its own and touches no session.
 */
#include "http_session.h"

#include <charconv>

#include "mcp_messages.h"

namespace bench {

// Cuts the authority at the first slash and the port at the last colon before it:
// localhost:8080/mcp after the scheme gives host localhost, port 8080 and path /mcp. Without a
// slash the path becomes "/".
std::expected<Endpoint, std::string> ParseUrl(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return std::unexpected("only http:// addresses: " + std::string(url));
  std::string_view rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Endpoint endpoint;
  endpoint.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("address without port: " + std::string(url));
  endpoint.host = std::string(authority.substr(0, colon));
  std::string_view port = authority.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), endpoint.port);
  // from_chars stops at the first character that is not a digit, so "80a" parses as 80 and only
  // the end check refuses it. An empty port sets ec, and 70000 fails the range test.
  if (ec != std::errc() || end != port.data() + port.size() || endpoint.port <= 0 ||
      endpoint.port > 65535) {
    return std::unexpected("bad port in " + std::string(url));
  }
  return endpoint;
}

HttpSession::HttpSession(const Endpoint& endpoint)
    : endpoint_(endpoint), client_(endpoint.host, endpoint.port) {
  client_.set_keep_alive(true);
  client_.set_tcp_nodelay(true);
  client_.set_connection_timeout(5, 0);
  client_.set_read_timeout(60, 0);
  client_.set_write_timeout(60, 0);
}

httplib::Headers HttpSession::RequestHeaders() const {
  httplib::Headers headers = {{"Accept", "application/json, text/event-stream"}};
  // Both values are empty until the handshake supplies them, so the first initialize goes out with
  // neither header.
  if (!session_id_.empty()) headers.emplace("Mcp-Session-Id", session_id_);
  if (!protocol_version_.empty()) headers.emplace("MCP-Protocol-Version", protocol_version_);
  return headers;
}

// False means that no HTTP answer came. An error status such as 500 still returns true, so callers
// must look at status() themselves.
bool HttpSession::Post(const std::string& message, std::string* why) {
  auto result = client_.Post(endpoint_.path.c_str(), RequestHeaders(), message, "application/json");
  if (!result) {
    *why = "HTTP request failed: " + httplib::to_string(result.error());
    status_ = 0;
    return false;
  }
  status_ = result->status;
  // Only the start is compared, since parameters such as a charset may follow the media type.
  event_stream_ = result->get_header_value("Content-Type").rfind("text/event-stream", 0) == 0;
  body_ = std::move(result->body);
  // The first id received is kept. A server that sends none leaves it empty, and Close then has
  // nothing to end.
  if (session_id_.empty() && result->has_header("Mcp-Session-Id"))
    session_id_ = result->get_header_value("Mcp-Session-Id");
  return true;
}

std::expected<void, std::string> HttpSession::Open() {
  std::string why;
  if (!Post(InitializeRequest(0), &why)) return std::unexpected(why);
  if (status_ != 200) return std::unexpected("initialize answered " + std::to_string(status_) + ": " + body_.substr(0, 200));
  auto reply = FindResponse(body_, event_stream_, 0);
  if (!reply) return std::unexpected("no initialize reply in: " + body_.substr(0, 200));
  if (!IsInitializeResult(*reply, &why)) return std::unexpected(why);
  // Stored before the notification is posted, so that the notification already carries the version
  // header.
  protocol_version_ = (*reply)["result"]["protocolVersion"].get<std::string>();
  if (!Post(InitializedNotification(), &why)) return std::unexpected(why);
  if (status_ != 202 && status_ != 200 && status_ != 204)
    return std::unexpected("initialized notification answered " + std::to_string(status_));
  return {};
}

// The DELETE needs the id in its headers, so the id is cleared only afterwards. Its result is
// ignored, and a second Close returns at once.
void HttpSession::Close() {
  if (session_id_.empty()) return;
  client_.Delete(endpoint_.path.c_str(), RequestHeaders());
  session_id_.clear();
  client_.stop();
}

bool TryInitialize(const Endpoint& endpoint, std::string* why) {
  httplib::Client client(endpoint.host, endpoint.port);
  // The arguments are seconds and microseconds, so this is 0.2 s. The start-up measurement calls
  // this function in a loop, where a long wait to connect would blur the moment the server comes
  // up.
  client.set_connection_timeout(0, 200'000);
  client.set_read_timeout(5, 0);
  client.set_tcp_nodelay(true);
  auto result = client.Post(endpoint.path.c_str(),
                            httplib::Headers{{"Accept", "application/json, text/event-stream"}},
                            InitializeRequest(0), "application/json");
  if (!result) {
    *why = httplib::to_string(result.error());
    return false;
  }
  if (result->status != 200) {
    *why = "status " + std::to_string(result->status);
    return false;
  }
  bool event_stream = result->get_header_value("Content-Type").rfind("text/event-stream", 0) == 0;
  auto reply = FindResponse(result->body, event_stream, 0);
  if (!reply) {
    *why = "no initialize reply";
    return false;
  }
  return IsInitializeResult(*reply, why);
}

HttpToolWorker::HttpToolWorker(std::unique_ptr<HttpSession> session, std::string tool)
    : session_(std::move(session)), tool_(std::move(tool)) {}

HttpToolWorker::~HttpToolWorker() { session_->Close(); }

// Leaves next_id_ alone, because Verify still needs it to find the matching reply. Ids start at 1;
// Open has used 0 for initialize.
bool HttpToolWorker::RoundTrip(std::string* why) {
  return session_->Post(ToolCallRequest(next_id_, tool_), why);
}

bool HttpToolWorker::Verify(std::string* why) {
  // Advanced before the checks, so a bad reply does not make the next call reuse its id.
  std::int64_t id = next_id_++;
  if (session_->status() != 200) {
    *why = "tools/call answered " + std::to_string(session_->status()) + ": " +
           session_->body().substr(0, 200);
    return false;
  }
  auto reply = FindResponse(session_->body(), session_->event_stream(), id);
  if (!reply) {
    *why = "no reply with id " + std::to_string(id) + " in: " + session_->body().substr(0, 200);
    return false;
  }
  return IsSuccessfulToolResult(*reply, why);
}

}  // namespace bench
