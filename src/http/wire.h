// HTTP/1.1 as it crosses the socket: the limits and checks of a request head (RFC 9112) that the
// parser leaves to its user, the request made from a parsed head, reply heads and chunk framing,
// and single byte ranges. Pure functions, used by a connection on its strand and its workers alike.
// Internal to src/http.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/handler.h"
#include "http/server_state.h"

namespace velmo::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// Request line and headers together, at most.
inline constexpr size_t kMaxHeadBytes = 16 * 1024;
// Chunk extensions (RFC 9112 §7.1.1) of one chunk line at most; nothing here uses them.
inline constexpr size_t kMaxChunkExtensionBytes = 4096;

// Installed on every parser: a chunk line with longer extensions is a bad request.
struct ChunkExtensionBound {
  void operator()(std::uint64_t, beast::string_view extensions, beast::error_code& ec) const {
    if (extensions.size() > kMaxChunkExtensionBytes) ec = bhttp::error::bad_chunk_extension;
  }
};

// What the parser lets through but RFC 9112 makes a bad request (§3.2, §5.2, §6.1): a header
// line folded onto the next (obs-fold), no Host field in HTTP/1.1 or two of them, a
// Transfer-Encoding whose last coding is not chunked, and any Transfer-Encoding in HTTP/1.0.
// `raw` is the head as received.
bool FaultyHead(const RequestParser& parser, std::string_view raw);

// Empty lines before a request line are skipped (RFC 9112 §2.2: a client may send a CRLF after
// a POST body). False while the buffer ends in a lone CR that may begin one more.
bool SkipBlankLines(beast::flat_buffer& buffer);

// Bytes a chunked body's parser could not take while it waits for the end of a line (a chunk
// size, a trailer, the CRLF after a chunk): a LF without its CR there ends no line the parser
// will ever accept, so the body is refused at once instead of waiting for one.
bool HasBareLineFeed(const beast::flat_buffer& buffer);

// Fills the request's method, target, path, query, headers and range from a parsed head. An
// absolute-form target ("http://host/path?q", RFC 9112 §3.2.2) stands for its path, and its
// authority for the Host field, so the host checks see the name the client asked for.
void FillRequest(const RequestParser::value_type& head, Request& req);

bool BodylessStatus(int status);

// A reply head. `connection` is what the Connection header says: "close" when the connection
// ends after the reply, "keep-alive" where an HTTP/1.0 client must be told it stays, else nothing.
std::string Head(int status, const Headers& headers, std::optional<size_t> length, bool chunked,
                 std::string_view connection);

std::string ChunkHeader(size_t n);

// The part of a body of `size` bytes that a 200 or 206 reply of a ranged GET sends, as its
// first byte and length: the range (the reply becomes 206 with Content-Range), or nothing (416)
// when the range lies beyond the body. Any other reply sends the whole body.
std::pair<size_t, size_t> ApplyRange(const Request& req, Response& res, size_t size);

Canned TooLarge(size_t limit);
inline const Canned kHeadTimedOut{408,
                                  "Request Timeout: the request head did not arrive in time\n"};
inline const Canned kBodyTimedOut{408,
                                  "Request Timeout: the request body did not arrive in time\n"};

}  // namespace velmo::http::detail
