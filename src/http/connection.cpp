#include "http/connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <exception>
#include <future>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_stream.h"

namespace velmo::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Request line and headers together, at most.
constexpr size_t kMaxHeadBytes = 16 * 1024;
// Chunk extensions (RFC 9112 §7.1.1) of one chunk line at most; nothing here uses them.
constexpr size_t kMaxChunkExtensionBytes = 4096;
// Bytes read but not yet parsed at most: a head, a read of body bytes and a chunk line fit, an
// endless chunk line does not.
constexpr size_t kMaxBufferedBytes = 128 * 1024;
// Room for the part headers and boundaries of a streamed multipart body beyond its content limit.
constexpr size_t kStreamedFramingBytes = 1 << 20;
// What a lingering close takes from the client at most.
constexpr size_t kLingerBytes = 1 << 20;

std::string ReasonFor(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return reason.empty() ? "Unknown" : std::string(reason);
}

bool BodylessStatus(int status) { return status < 200 || status == 204 || status == 304; }

// What the Connection header says: "close" when the connection ends after the reply,
// "keep-alive" where an HTTP/1.0 client must be told it stays, else nothing.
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
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (length) {
    out += fmt::format("Content-Length: {}\r\n", *length);
  }
  if (!connection.empty()) out.append("Connection: ").append(connection).append("\r\n");
  out += "\r\n";
  return out;
}

std::string ChunkHeader(size_t n) { return fmt::format("{:x}\r\n", n); }

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// What the parser lets through but RFC 9112 makes a bad request (§3.2, §5.2, §6.1): a header
// line folded onto the next (obs-fold), no Host field in HTTP/1.1 or two of them, a
// Transfer-Encoding whose last coding is not chunked, and any Transfer-Encoding in HTTP/1.0.
// `raw` is the head as received.
bool FaultyHead(const RequestParser& parser, std::string_view raw) {
  bool line_start = false;  // the request line itself may not start with a blank either way
  for (const char c : raw) {
    if (line_start && (c == ' ' || c == '\t')) return true;
    line_start = c == '\n';
  }
  const auto& head = parser.get();
  const size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return true;
  if (head.count(bhttp::field::transfer_encoding) > 0) {
    if (head.version() < 11 || !parser.chunked()) return true;
  }
  return false;
}

// Installed on every parser: a chunk line with longer extensions is a bad request.
struct ChunkExtensionBound {
  void operator()(std::uint64_t, beast::string_view extensions, beast::error_code& ec) const {
    if (extensions.size() > kMaxChunkExtensionBytes) ec = bhttp::error::bad_chunk_extension;
  }
};

// Empty lines before a request line are skipped (RFC 9112 §2.2: a client may send a CRLF after
// a POST body). False while the buffer ends in a lone CR that may begin one more.
bool SkipBlankLines(beast::flat_buffer& buffer) {
  for (;;) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (data.starts_with("\r\n")) {
      buffer.consume(2);
    } else if (data.starts_with("\n")) {
      buffer.consume(1);
    } else {
      return data != "\r";
    }
  }
}

// Bytes a chunked body's parser could not take while it waits for the end of a line (a chunk
// size, a trailer, the CRLF after a chunk): a LF without its CR there ends no line the parser
// will ever accept, so the body is refused at once instead of waiting for one.
bool HasBareLineFeed(const beast::flat_buffer& buffer) {
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  for (size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if (at == 0 || data[at - 1] != '\r') return true;
  }
  return false;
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
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (path.front() == '?') path.insert(0, "/");
  return std::pair{std::string(authority), std::move(path)};
}

Canned TooLarge(size_t limit) {
  return {413, fmt::format("Payload Too Large: the request body exceeds {} bytes\n", limit)};
}

const Canned kHeadTimedOut{408, "Request Timeout: the request head did not arrive in time\n"};
const Canned kBodyTimedOut{408, "Request Timeout: the request body did not arrive in time\n"};

// One "bytes=first-last" range; nothing for any other form (several ranges are served whole).
Ranges ParseRange(std::string_view value) {
  if (!value.starts_with("bytes=")) return {};
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return {};
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return {};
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

// The part of a body of `size` bytes that a 200 or 206 reply of a ranged GET sends, as its
// first byte and length: the range (the reply becomes 206 with Content-Range), or nothing (416)
// when the range lies beyond the body. Any other reply sends the whole body.
std::pair<size_t, size_t> ApplyRange(const Request& req, Response& res, size_t size) {
  if (req.ranges.size() != 1 || (res.status != 200 && res.status != 206)) return {0, size};
  auto [first, last] = req.ranges.front();
  size_t from, to;  // inclusive
  if (first < 0) {
    const size_t n = std::min(static_cast<size_t>(last), size);
    from = size - n;
    to = size == 0 ? 0 : size - 1;
    if (n == 0) from = size;
  } else {
    from = static_cast<size_t>(first);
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

}  // namespace

std::string CannedReply(const Canned& c) {
  Headers headers{{"Content-Type", std::string(kPlain)}};
  return Head(c.status, headers, c.text.size(), false, "close") + c.text;
}

// One accepted connection. What it does on its socket through Asio runs on its strand; a
// handler runs on a worker and meanwhile owns the writing side (it sends straight on the socket,
// or through the strand when the socket is full). Between quick requests the worker keeps the
// connection and reads the next request itself, the socket out of the loop (see Finish).
// Its states: `phase_` tells the strand which side is busy (waiting for a request, or serving
// one); `watching_` what a wait on the socket during or after a handler stands for; `flushed_`
// whether the reply has begun going out chunked; `broken_` and `body_broken_` that sending or
// reading failed, which ends the connection after the reply.
class Connection : public std::enable_shared_from_this<Connection>, public ReplyChannel {
 public:
  Connection(std::shared_ptr<Shared> state, tcp::socket socket, const Ends& ends)
      : state_(std::move(state)),
        stream_(std::move(socket)),
        remote_addr_(ends.remote.ip),
        local_addr_(ends.local.ip),
        remote_port_(ends.remote.port),
        local_port_(ends.local.port) {
    fd_ = stream_.socket().native_handle();
    beast::error_code ec;
    const auto local = stream_.socket().local_endpoint(ec);
    if (!ec) protocol_ = local.protocol();
    std::lock_guard lock(state_->mu);
    state_->connections.insert(this);
  }
  ~Connection() override {
    if (detached_) ::close(fd_);
    std::lock_guard lock(state_->mu);
    state_->connections.erase(this);
    state_->cv.notify_all();
  }

  // Its owner was checked before it was made (see Shared::Admit).
  void Start() {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // Asio makes the socket non-blocking only at its first wait; a file reply's sendfile must
    // never wait in the call either (see StartFile).
    if (const int flags = ::fcntl(fd_, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) == 0) {
      ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
    WaitForRequest();
  }

  [[nodiscard]] auto Executor() { return stream_.get_executor(); }

  // From Shutdown: a connection between requests closes now; a busy one after its reply.
  void CloseIfWaiting() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      bool between;
      {
        std::lock_guard lock(self->hand_mu_);
        between = self->watching_ == Watching::kNextRequest;
      }
      // A file reply still going out ends too, and an upload still arriving: a stop waits for
      // neither.
      if (self->phase_ == Phase::kWaiting || between || self->sending_file_ ||
          self->awaiting_body_) {
        self->Close();
      }
    });
  }

  bool Flush(Response& res) override {
    if (broken_) return false;
    if (!flushed_) {
      if (res.status == -1) res.status = 200;
      flushed_ = true;
      if (beast::iequals(res.get_header_value("Connection"), "close")) keep_alive_ = false;
      std::string head =
          Head(res.status, res.headers, std::nullopt, !head_only_, ConnectionHeader());
      if (head_only_) return Send(head, {});
      std::string chunk = res.body.empty() ? "" : ChunkHeader(res.body.size());
      bool ok = Send(head + chunk, res.body) && (res.body.empty() || Send("\r\n", {}));
      res.body.clear();
      return ok;
    }
    if (head_only_ || res.body.empty()) return !broken_;
    bool ok = Send(ChunkHeader(res.body.size()), res.body) && Send("\r\n", {});
    res.body.clear();
    return ok;
  }

 private:
  enum class Phase { kWaiting, kBusy };

  const ServerOptions& options() const { return state_->options; }

  static constexpr size_t kChunkBytes = 64 * 1024;
  // A file reply: bytes per sendfile call, and per turn of the strand (its I/O thread serves
  // other sockets between turns).
  static constexpr size_t kFilePieceBytes = 1 << 20;
  static constexpr size_t kFileTurnBytes = 256 * 1024;
  static constexpr size_t kReadBytes = 4096;  // the first read of a request
  // How long a worker waits for the next request of a client whose last one was quick.
  static constexpr auto kNextRequestWait = std::chrono::milliseconds(2);
  char* Chunk() {
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunkBytes);
    return chunk_.get();
  }

  std::string_view ConnectionHeader() const {
    if (!keep_alive_) return "close";
    return http10_ ? "keep-alive" : "";
  }

  // Waits for the first byte of a request (the idle time-out on a kept-alive connection), then
  // reads its head. A request's time-outs count from its start: the connection's start for its
  // first request, else the arrival of its first byte.
  void WaitForRequest() {
    phase_ = Phase::kWaiting;
    if (state_->stopping) return Close();
    if (served_ == 0) {
      request_start_ = opened_;
    } else if (buffer_.size() > 0) {
      request_start_ = Clock::now();
    }
    if (buffer_.size() > 0) return ParseHead();
    // A connection that never sent a byte, or stayed idle between requests, is closed without a
    // word: there is no request to answer.
    ArmReadDeadline(served_ == 0 ? request_start_ + options().read_header_timeout
                                 : Clock::now() + options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->ReadEnded(ec)) return self->Close();
                              if (self->served_ > 0) self->request_start_ = Clock::now();
                              self->buffer_.commit(n);
                              self->ParseHead();
                            });
  }

  // Reads wait under a deadline of the connection's own rather than the stream's, which would
  // close the socket when it passes and leave no way to answer 408. The deadline applies to the
  // next read; ReadEnded, called first in that read's handler, gives its outcome.
  void ArmReadDeadline(Clock::time_point at) {
    stream_.expires_never();
    timed_out_ = false;
    const uint64_t ticket = ++read_ticket_;
    read_timer_.expires_at(at);
    read_timer_.async_wait([self = shared_from_this(), ticket](beast::error_code ec) {
      if (ec || ticket != self->read_ticket_) return;  // the read ended first
      self->timed_out_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }
  // True when the read failed; ec becomes beast::error::timeout when its deadline ended it.
  bool ReadEnded(beast::error_code& ec) {
    ++read_ticket_;
    read_timer_.cancel();
    if (timed_out_) ec = beast::error::timeout;
    return static_cast<bool>(ec);
  }

  // A new parser for the next request's head, given the buffer from its start; the bytes it
  // took. It takes nothing of an unfinished head, so a whole head is one run of the buffer.
  // Both the strand (ParseHead) and a worker (TakeNext) read heads through here.
  size_t PutHead(beast::error_code& ec) {
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    // Checked against the announced length before any body is read; "none" would compare as
    // smaller than every length in this Beast.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->on_chunk_header(chunk_extension_bound_);
    return parser_->put(buffer_.data(), ec);
  }

  // The head PutHead took whole, the buffer's first `used` bytes, is one to refuse.
  bool HeadFaulty(size_t used) const {
    return FaultyHead(*parser_, {static_cast<const char*>(buffer_.data().data()), used});
  }

  // Parses what is buffered from its start, reading more until the head is whole, within the
  // header time-out of the request's start.
  void ParseHead() {
    if (SkipBlankLines(buffer_) && buffer_.size() > 0) {
      beast::error_code ec;
      const size_t used = PutHead(ec);
      if (ec != bhttp::error::need_more) {
        const bool faulty = !ec && HeadFaulty(used);
        buffer_.consume(used);
        if (faulty) return RefuseAndClose({400, "Bad Request\n"});
        return OnHead(ec);
      }
    }
    if (buffer_.size() + kReadBytes > buffer_.max_size()) {
      return OnHead(bhttp::error::header_limit);
    }
    ArmReadDeadline(request_start_ + options().read_header_timeout);
    stream_.async_read_some(buffer_.prepare(kReadBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->ReadEnded(ec)) {
                                // Part of a head came: it is answered before the close.
                                if (ec == beast::error::timeout) {
                                  return self->RefuseAndClose(kHeadTimedOut);
                                }
                                return self->Close();
                              }
                              self->buffer_.commit(n);
                              self->ParseHead();
                            });
  }

  void OnHead(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      // The parser fills in the target once the request line is whole: without one, the
      // request line alone is too long.
      if (parser_->get().target().empty()) {
        return RefuseAndClose({414, "URI Too Long\n"});
      }
      return RefuseAndClose({431, "Request Header Fields Too Large\n"});
    }
    if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
        ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == bhttp::error::partial_message) {
      return Close();
    }
    if (ec) return RefuseAndClose({400, "Bad Request\n"});
    Proceed(Begin());
  }

  // What a request whose head is read needs next.
  enum class Next { kTooLarge, kContinue, kReadBody, kStreamed, kRun, kBadBody };

  // Once a head is read and admitted: makes the request and decides what comes next.
  Next Begin() {
    phase_ = Phase::kBusy;
    ++served_;
    BuildRequest();

    limit_ = state_->rules.LimitFor(req_->path);
    const bool chunked = parser_->chunked();
    const auto announced = parser_->content_length();
    const bool has_body = chunked || announced.value_or(0) > 0;
    const bool reads_body =
        req_->method != "GET" && req_->method != "HEAD" && req_->method != "OPTIONS";
    streamed_ = reads_body && state_->rules.streamed.contains(req_->path);
    body_start_ = Clock::now();
    body_received_ = 0;
    if (announced && *announced > (reads_body ? limit_ : state_->rules.max)) {
      if (!reads_body) limit_ = state_->rules.max;
      return Next::kTooLarge;
    }
    if (!reads_body && has_body) {
      // A body where none is read: served, then the connection ends so the bytes are never
      // taken for a next request.
      keep_alive_ = false;
    }
    keep_alive_ = keep_alive_ && parser_->keep_alive();
    if (served_ >= options().keep_alive_max_requests) keep_alive_ = false;
    if (!reads_body || !has_body) return Next::kRun;
    if (beast::iequals(req_->get_header_value("Expect"), "100-continue")) return Next::kContinue;
    return streamed_ ? Next::kStreamed : Next::kReadBody;
  }

  // On the strand: carries out what Begin decided.
  void Proceed(Next next) {
    switch (next) {
      case Next::kTooLarge:
        return RefuseTooLarge(limit_);
      case Next::kContinue: {
        stream_.expires_after(options().write_timeout);
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        return asio::async_write(
            stream_, asio::buffer(kContinue.data(), kContinue.size()),
            [self = shared_from_this()](beast::error_code ec, size_t) {
              if (ec) return self->Close();
              self->Proceed(self->streamed_ ? Next::kStreamed : Next::kReadBody);
            });
      }
      case Next::kStreamed:
        parser_->body_limit(limit_ + kStreamedFramingBytes);
        return Dispatch();
      case Next::kReadBody:
        parser_->body_limit(limit_);
        req_->body.reserve(parser_->content_length().value_or(0));
        return ReadBody(limit_);
      case Next::kRun:
        return Dispatch();
      case Next::kBadBody:
        return RefuseAndClose({400, "Bad Request: the request body could not be read\n"});
    }
  }

  void BuildRequest() {
    auto& head = parser_->get();
    req_ = std::make_shared<Request>();
    res_ = std::make_shared<Response>();
    Request& req = *req_;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    // An absolute-form target stands for its path, and its authority for the Host field (RFC
    // 9112 §3.2.2), so the host checks see the name the client asked for.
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
    req.remote_addr = remote_addr_;
    req.remote_port = remote_port_;
    req.local_addr = local_addr_;
    req.local_port = local_port_;
    req.ctx = base::Context::WithCancel(base::Context::Background());
    head_only_ = req.method == "HEAD";
    http10_ = head.version() == 10;
    flushed_ = broken_ = false;
    keep_alive_ = true;
  }

  // The parser puts the next body bytes at the start of the chunk, as many as fit; the strand's
  // reads (ReadBodyPiece) and a worker's of what is buffered (TakeBufferedBody) alike.
  void OfferChunk() {
    auto& body = parser_->get().body();
    body.data = Chunk();
    body.size = kChunkBytes;
  }
  // The body bytes the parser put in the chunk since it was offered.
  size_t ChunkFilled() const { return kChunkBytes - parser_->get().body().size; }

  // Reads the next piece of the body into the chunk; `done` gets the error (a full chunk is
  // none) and the bytes read. A body read whole for its handler must come, head and all, within
  // the read time-out of the request's start. A streamed one (an upload, which may be large)
  // has each wait for its bytes bounded by the read time-out, and the whole bounded by its
  // minimum rate: streamed_grace plus a second for every streamed_min_rate bytes received.
  template <class Done>
  void ReadBodyPiece(Done done) {
    OfferChunk();
    if (streamed_) {
      ArmReadDeadline(std::min(Clock::now() + options().read_timeout, StreamedDeadline()));
    } else {
      ArmReadDeadline(request_start_ + options().read_timeout);
    }
    PumpBody([this, done = std::move(done)](beast::error_code ec, size_t n) mutable {
      ++read_ticket_;
      read_timer_.cancel();
      body_received_ += n;
      done(ec, n);
    });
  }

  Clock::time_point StreamedDeadline() const {
    if (options().streamed_min_rate == 0) return Clock::time_point::max();
    const std::chrono::duration<double> allowed =
        std::chrono::duration<double>(options().streamed_grace) +
        std::chrono::duration<double>(static_cast<double>(body_received_) /
                                      static_cast<double>(options().streamed_min_rate));
    return body_start_ + std::chrono::duration_cast<Clock::duration>(allowed);
  }

  // Parses what is buffered into the chunk, reading from the socket while the parser needs
  // more; ends with the chunk full, the body done, bytes in hand and none coming yet, or an
  // error. The parser takes one step per call, so it is called until it stops.
  template <class Done>
  void PumpBody(Done done) {
    while (!parser_->is_done() && buffer_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && used == 0) break;
      if (ec == bhttp::error::need_buffer) return done({}, ChunkFilled());
      if (ec == bhttp::error::need_more) {
        if (parser_->chunked() && HasBareLineFeed(buffer_)) {
          return done(bhttp::error::bad_chunk, ChunkFilled());
        }
        break;
      }
      if (ec) return done(ec, ChunkFilled());
    }
    if (parser_->is_done() || ChunkFilled() > 0) return done({}, ChunkFilled());
    if (buffer_.size() + kReadBytes > buffer_.max_size()) {
      return done(bhttp::error::buffer_overflow, 0);
    }
    stream_.async_read_some(
        buffer_.prepare(std::min(kChunkBytes, buffer_.max_size() - buffer_.size())),
        [self = shared_from_this(), done = std::move(done)](beast::error_code ec,
                                                            size_t n) mutable {
          if (self->timed_out_) ec = beast::error::timeout;
          if (ec == asio::error::eof) ec = bhttp::error::partial_message;
          if (ec) return done(ec, 0);
          self->buffer_.commit(n);
          self->PumpBody(std::move(done));
        });
  }

  // Reads the whole body into the request under the limit, then runs the handler.
  void ReadBody(size_t limit) {
    if (parser_->is_done()) return Dispatch();
    ReadBodyPiece([self = shared_from_this(), limit](beast::error_code ec, size_t n) {
      if (ec == bhttp::error::body_limit) return self->RefuseTooLarge(limit);
      if (ec == beast::error::timeout) return self->RefuseAndClose(kBodyTimedOut);
      if (ec) return self->Proceed(Next::kBadBody);
      self->req_->body.append(self->chunk_.get(), n);
      self->ReadBody(limit);
    });
  }

  // Streamed bodies: the handler's reads, each done on the strand while the worker waits.
  bool ReadStreamed(const ContentReceiver& receiver) {
    for (;;) {
      std::promise<std::pair<beast::error_code, size_t>> done;
      auto got = done.get_future();
      asio::post(stream_.get_executor(), [this, &done] {
        if (parser_->is_done()) return done.set_value({{}, 0});
        ReadBodyPiece([&done](beast::error_code ec, size_t n) { done.set_value({ec, n}); });
      });
      auto [ec, n] = got.get();
      if (ec) {
        BodyBroke(ec);
        return false;
      }
      if (n > 0 && !receiver(chunk_.get(), n)) return false;
      if (parser_->is_done()) return true;
    }
  }

  void BodyBroke(beast::error_code ec) {
    body_broken_ = true;
    body_timed_out_ = ec == beast::error::timeout;
    req_->ctx->Cancel();
  }

  // On the strand: hands the request to a worker.
  void Dispatch() {
    stream_.expires_never();
    state_->workers.enqueue([self = shared_from_this()] { self->Serve(); });
  }

  // On a worker: runs the request, and the next ones of a client that sends them at once, each
  // read here (see TakeNext); the connection goes back to its strand when that ends.
  void Serve() {
    do {
      StartServing();
      RunHandler();
      if (deferred_) return ReadDeferred();
      SendReply(*res_);
    } while (!Finish());
  }

  // A streamed body its handler reads later (BodyStream::ReadMultipartThen): the strand waits
  // for each piece with no thread held, a worker takes it, and once the body has ended a worker
  // lets the handler answer. One step at a time, so the body and the chunk pass between them.
  void ReadDeferred() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->NextDeferredPiece(); });
  }

  // On the strand. A stopping server reads no more of it.
  void NextDeferredPiece() {
    if (parser_->is_done()) return ConcludeDeferredOnWorker(true);
    if (state_->stopping) {
      BodyBroke(asio::error::operation_aborted);
      return ConcludeDeferredOnWorker(false);
    }
    awaiting_body_ = true;
    ReadBodyPiece([self = shared_from_this()](beast::error_code ec, size_t n) {
      self->awaiting_body_ = false;
      if (ec) {
        self->BodyBroke(ec);
        return self->ConcludeDeferredOnWorker(false);
      }
      self->state_->workers.enqueue([self, n] {
        bool more = false;
        try {
          more = n == 0 || self->body_stream_->Feed(self->chunk_.get(), n);
        } catch (...) {
          more = false;  // the handler hears of a body it could not take
        }
        if (!more) return self->ConcludeDeferred(false);
        self->ReadDeferred();
      });
    });
  }

  void ConcludeDeferredOnWorker(bool read) {
    state_->workers.enqueue([self = shared_from_this(), read] { self->ConcludeDeferred(read); });
  }

  // On a worker: the handler answers now that its body has ended, and the connection goes on as
  // after any reply.
  void ConcludeDeferred(bool read) {
    deferred_ = false;
    Response& res = *res_;
    try {
      body_stream_->Conclude(read, res);
    } catch (...) {
      state_->logger.Error()
          .Str("method", req_->method)
          .Str("path", req_->path)
          .Err("exception after the request body")
          .Msg("HTTP handler failed");
      res = Response{};
      res.status = 500;
      res.set_content("Internal Server Error\n", kPlain);
    }
    AfterStreamedBody(res);
    SendReply(res);
    if (!Finish()) Serve();
  }

  // A request that is still running after a moment has its socket watched for the client going
  // away; a quick one never pays for the watch.
  void StartServing() {
    body_broken_ = false;
    body_timed_out_ = false;
    next_buffered_ = buffer_.size() > 0;
    std::lock_guard lock(hand_mu_);
    serving_ = true;
    ++serving_seq_;
    if (!streamed_) {
      late_watch_ = state_->late.Add([self = shared_from_this(), seq = serving_seq_] {
        asio::post(self->stream_.get_executor(), [self, seq] { self->Watch(seq); });
      });
    }
  }

  // On the strand. Readable during a handler means a next request, or the end of a client that
  // left. Once a kept-alive reply is out, the same wait is the wait for the next request (see
  // Finish).
  void Watch(uint64_t seq) {
    {
      std::lock_guard lock(hand_mu_);
      if (!serving_ || serving_seq_ != seq || watching_ != Watching::kNone) return;
      Attach();
      watching_ = Watching::kClientLeaving;
    }
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), seq](beast::error_code ec) {
          std::unique_lock lock(self->hand_mu_);
          if (self->watching_ == Watching::kNextRequest) {
            self->watching_ = Watching::kNone;
            self->idle_timer_.cancel();
            lock.unlock();
            self->req_.reset();
            self->res_.reset();
            if (ec) return self->Close();
            return self->WaitForRequest();  // its bytes are there: read at once
          }
          if (ec || self->watching_ == Watching::kNone) return;
          self->watching_ = Watching::kNone;
          // Taken under the lock: once it is released the worker may go on to a next request.
          const auto ctx = self->req_->ctx;
          lock.unlock();
          char byte;
          const ssize_t n = ::recv(self->fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ctx->Cancel();
          } else if (n < 0) {
            self->Watch(seq);  // woken without data
          }
        });
  }

  // On a worker: runs the handler; the response is in res_ after it.
  void RunHandler() {
    Request& req = *req_;
    Response& res = *res_;
    res.channel_ = std::shared_ptr<detail::ReplyChannel>(shared_from_this(), this);
    body_stream_.reset();
    bool threw = false;
    try {
      if (streamed_) {
        body_stream_.emplace([this](const ContentReceiver& r) { return ReadStreamed(r); }, limit_,
                             req.get_header_value("Content-Type"));
        detail::StreamedBodyScope scope(req, *body_stream_);
        state_->handler(req, res);
      } else {
        state_->handler(req, res);
      }
    } catch (...) {
      threw = true;
      std::string what = "unknown exception";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      state_->logger.Error()
          .Str("method", req.method)
          .Str("path", req.path)
          .Err(what)
          .Msg("HTTP handler failed");
      if (flushed_) {
        keep_alive_ = false;  // the reply breaks off where it stands
      } else {
        res = Response{};
        res.status = 500;
        res.set_content("Internal Server Error\n", kPlain);
      }
    }
    res.channel_.reset();
    deferred_ = streamed_ && body_stream_ && body_stream_->Deferred() && !threw && !flushed_;
    if (!deferred_) AfterStreamedBody(res);
  }

  // Once a streamed body's handler has answered: a body too large or too slow gets the server's
  // refusal instead of the handler's reply.
  void AfterStreamedBody(Response& res) {
    if (!streamed_ || !body_stream_) return;
    if (!flushed_ && (body_stream_->TooLarge() || body_timed_out_)) {
      Canned c = body_timed_out_ ? kBodyTimedOut : TooLarge(limit_);
      if (!body_timed_out_) WarnTooLarge(limit_);
      res = Response{};
      res.status = c.status;
      res.set_content(c.text, kPlain);
      keep_alive_ = false;
    }
    if (!parser_->is_done()) keep_alive_ = false;  // its unread bytes are no next request
  }

  // On a worker, once the reply is out. True when the connection has gone back to its strand;
  // false when a next request was read here and is ready to run.
  //
  // A watched connection kept alive is handed back without waking its I/O thread: the next
  // request's first bytes do that, and the idle time-out starts here. An unwatched one (the
  // request was quick) waits here a moment for the client's next request, as a client that
  // sends it as soon as it has a reply (an assistant's tool calls, a page's scripts) does: read
  // by this thread, it costs one wake-up instead of the I/O thread's and then a worker's.
  bool Finish() {
    // A file reply the client is still taking is finished by the strand before anything else.
    const bool file_rest = file_left_ > 0;
    const bool reusable =
        keep_alive_ && !broken_ && !body_broken_ && !state_->stopping && !file_rest;
    bool watched, watch_waits_next;
    {
      std::lock_guard lock(hand_mu_);
      serving_ = false;
      watched = watching_ != Watching::kNone;
      watch_waits_next = watched && reusable && !next_buffered_;
      if (watch_waits_next) {
        watching_ = Watching::kNextRequest;
        idle_timer_.expires_after(options().idle_timeout);
        idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (ec) return;
          std::lock_guard lock(self->hand_mu_);
          // The watch then ends with an error.
          if (self->watching_ == Watching::kNextRequest) self->Close();
        });
      }
    }
    state_->late.Withdraw(std::exchange(late_watch_, 0));
    if (watch_waits_next) return true;
    std::optional<Next> next;
    // Not when a queued request needs this thread.
    if (!watched && reusable && !streamed_ && (buffer_.size() > 0 || state_->workers.HasRoom())) {
      {
        std::lock_guard lock(hand_mu_);
        Detach();
      }
      next = TakeNext();
      if (next == Next::kRun) return false;
    }
    {
      std::lock_guard lock(hand_mu_);
      Attach();  // the strand works on the socket through its loop
    }
    if (next) {
      asio::post(stream_.get_executor(),
                 [self = shared_from_this(), next] { self->Proceed(*next); });
    } else if (file_rest) {
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->SendFileRest(); });
    } else {
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->AfterReply(); });
    }
    return true;
  }

  // Under hand_mu_. While a worker waits for and serves the next requests itself, the socket is
  // taken out of its I/O thread's event loop: that loop would otherwise wake for every request
  // and every reply's acknowledgement, with nothing to do. Back in it before the strand, a watch
  // or a write that waits uses it again.
  void Detach() {
    if (detached_) return;
    beast::error_code ec;
    stream_.socket().release(ec);
    detached_ = !ec;
  }
  void Attach() {
    if (!detached_) return;
    beast::error_code ec;
    stream_.socket().assign(protocol_, fd_, ec);
    detached_ = false;
    if (ec) ::close(fd_);  // the strand then finds the socket closed and ends the connection
  }

  // On a worker, between requests of an unwatched connection: waits a moment for a next
  // request and takes it once it has arrived whole (a client may send its head and body
  // apart). kRun: it is ready to run here; another step: the strand goes on with it; nothing:
  // silence, or a request still arriving when the moment is over or with a large body, left
  // to the strand, which parses the buffer from the start.
  std::optional<Next> TakeNext() {
    const int fd = fd_;
    const auto until = std::chrono::steady_clock::now() + kNextRequestWait;
    if (buffer_.size() > 0) request_start_ = Clock::now();
    size_t head = 0;
    for (;;) {
      if (SkipBlankLines(buffer_) && buffer_.size() > 0) {
        beast::error_code ec;
        head = PutHead(ec);
        if (ec && ec != bhttp::error::need_more) return std::nullopt;
        if (parser_->is_header_done()) {
          if (HeadFaulty(head))
            return std::nullopt;  // refused by the strand, which parses it again
          const uint64_t body = parser_->content_length().value_or(0);
          if (parser_->chunked() || body > kChunkBytes) return std::nullopt;
          if (body <= buffer_.size() - head) break;
        }
      }
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      pollfd ready{fd, POLLIN, 0};
      const int n = ::ppoll(&ready, 1, &wait, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || state_->stopping) return std::nullopt;
      if (buffer_.size() + kReadBytes > buffer_.max_size()) return std::nullopt;
      if (buffer_.size() == 0) request_start_ = Clock::now();
      auto space = buffer_.prepare(kReadBytes);
      const ssize_t got = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      if (got <= 0) return std::nullopt;  // the strand sees the end or the error itself
      buffer_.commit(static_cast<size_t>(got));
    }
    buffer_.consume(head);
    const Next next = Begin();
    if (next != Next::kReadBody) return next;
    parser_->body_limit(limit_);
    return TakeBufferedBody() ? Next::kRun : Next::kBadBody;
  }

  // The body bytes already read, into the request; false unless they complete it.
  bool TakeBufferedBody() {
    while (!parser_->is_done() && buffer_.size() > 0) {
      OfferChunk();
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec && ec != bhttp::error::need_buffer) return false;
      req_->body.append(chunk_.get(), ChunkFilled());
    }
    return parser_->is_done();
  }

  void SendReply(Response& res) {
    if (res.status == -1) res.status = 200;
    if (state_->stopping || beast::iequals(res.get_header_value("Connection"), "close")) {
      keep_alive_ = false;
    }
    bool ok = true;
    if (flushed_) {
      ok = Flush(res) && (head_only_ || Send("0\r\n\r\n", {}));
      if (!ok) broken_ = true;
    } else if (res.content_provider_) {
      ok = Send(Head(res.status, res.headers, res.content_length_, false, ConnectionHeader()), {});
      size_t offset = 0;
      DataSink sink = Sink(&offset, false);
      while (ok && !head_only_ && offset < res.content_length_) {
        ok = res.content_provider_(offset, res.content_length_ - offset, sink) && !broken_;
      }
    } else if (res.chunked_provider_) {
      ok = Send(Head(res.status, res.headers, std::nullopt, !head_only_, ConnectionHeader()), {});
      size_t offset = 0;
      bool done = false;
      DataSink sink = Sink(&offset, true);
      sink.done = [this, &done] {
        if (!done) Send("0\r\n\r\n", {});
        done = true;
      };
      while (ok && !head_only_ && !done) {
        ok = res.chunked_provider_(offset, sink) && !broken_;
      }
    } else if (res.file_) {
      ok = StartFile(res);
    } else {
      const auto [head, from, length] = SizedHead(res, res.body.size());
      ok = Send(head, std::string_view(res.body).substr(from, length));
    }
    if (!ok) broken_ = true;
    if (res.releaser_) res.releaser_(ok);
  }

  struct Sized {
    std::string head;
    size_t from, length;  // the part of the body that follows the head
  };
  // A reply whose body of `size` bytes is known in full: a ranged GET's cut applied to it (see
  // ApplyRange), its head, and the part of the body to send, none for HEAD or a bodyless status.
  Sized SizedHead(Response& res, size_t size) {
    auto [from, length] = ApplyRange(*req_, res, size);
    const bool bodyless = BodylessStatus(res.status);
    std::string head =
        Head(res.status, res.headers, bodyless ? std::nullopt : std::optional<size_t>(length),
             false, ConnectionHeader());
    if (head_only_ || bodyless) length = 0;
    return {std::move(head), from, length};
  }

  // On a worker: the head of a file reply, then as much of the file as the socket takes at once.
  // What the client has not taken yet is left for the strand (file_left_; see SendFileRest), so
  // neither a worker nor a buffer waits on a slow reader.
  bool StartFile(Response& res) {
    const auto [head, from, length] = SizedHead(res, res.file_->size());
    if (length == 0) return Send(head, {});
    // Held back a moment, so that a small file leaves with its head in one packet.
    if (!Send(head, {}, MSG_MORE)) return false;
    file_ = res.file_;
    file_at_ = static_cast<off_t>(from);
    file_left_ = length;
    if (SendFileNow(std::numeric_limits<size_t>::max()) == FileStep::kFailed) {
      file_left_ = 0;
      file_.reset();
      return false;
    }
    if (file_left_ == 0) file_.reset();
    return true;
  }

  enum class FileStep { kSent, kWait, kFailed };

  // Sends file bytes straight from the file while the socket takes them, at most `most` of them.
  // kWait: the socket is full, or `most` went out.
  FileStep SendFileNow(size_t most) {
    while (file_left_ > 0) {
      if (most == 0) return FileStep::kWait;
      const size_t piece = std::min({file_left_, most, kFilePieceBytes});
      const ssize_t n = ::sendfile(fd_, file_->fd(), &file_at_, piece);
      if (n > 0) {
        file_left_ -= static_cast<size_t>(n);
        most -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return FileStep::kWait;
      // An error, or the file ended short of the length its head announced.
      return FileStep::kFailed;
    }
    return FileStep::kSent;
  }

  // On the strand: the rest of a file reply, a turn at a time as the client makes room, while the
  // client keeps taking bytes (see ArmFileSendTimer); then the connection goes on as after any
  // reply. A stopping server ends it where it stands.
  void SendFileRest() {
    sending_file_ = true;
    const FileStep step = state_->stopping ? FileStep::kFailed : SendFileNow(kFileTurnBytes);
    if (step != FileStep::kWait) {
      sending_file_ = false;
      if (step == FileStep::kFailed) {
        broken_ = true;
        req_->ctx->Cancel();
      }
      file_left_ = 0;
      file_.reset();
      return AfterReply();
    }
    ArmFileSendTimer(QueuedBytes());
    stream_.socket().async_wait(tcp::socket::wait_write,
                                [self = shared_from_this()](beast::error_code ec) {
                                  ++self->send_ticket_;
                                  self->send_timer_.cancel();
                                  if (!ec) return self->SendFileRest();
                                  self->sending_file_ = false;
                                  self->broken_ = true;
                                  self->file_left_ = 0;
                                  self->file_.reset();
                                  self->AfterReply();
                                });
  }

  // The wait for room in a file reply ends the connection only when the client has taken nothing
  // for the write time-out. The socket wakes its writer once half its queue has gone, which a
  // slow reader may take longer than that to free while it keeps reading: its send queue
  // shrinking tells that it does.
  void ArmFileSendTimer(int queued) {
    const uint64_t ticket = ++send_ticket_;
    send_timer_.expires_after(options().write_timeout);
    send_timer_.async_wait([self = shared_from_this(), ticket, queued](beast::error_code ec) {
      if (ec || ticket != self->send_ticket_) return;  // the socket had room first
      const int now = self->QueuedBytes();
      if (queued >= 0 && now >= 0 && now < queued) return self->ArmFileSendTimer(now);
      self->Close();  // the wait for room then ends with an error
    });
  }

  // Bytes in the socket's send queue, not yet acknowledged by the client; -1 when unknown.
  int QueuedBytes() const {
    int n = 0;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
  }

  DataSink Sink(size_t* offset, bool chunked) {
    DataSink sink;
    sink.write = [this, offset, chunked](const char* data, size_t n) {
      if (broken_) return false;
      if (n == 0) return true;
      *offset += n;
      if (!chunked) return Send({data, n}, {});
      return Send(ChunkHeader(n), {data, n}) && Send("\r\n", {});
    };
    sink.done = [] {};
    sink.is_writable = [this] { return !broken_; };
    return sink;
  }

  // On a worker: sends both pieces whole, straight on the socket while it takes them, else
  // through the strand under the write time-out. False once the client is gone.
  bool Send(std::string_view a, std::string_view b, int more = 0) {
    if (broken_) return false;
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()}};
    int first = 0;
    const int fd = fd_;
    while (first < 2) {
      if (iov[first].iov_len == 0) {
        ++first;
        continue;
      }
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = 2 - first;
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | more);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        broken_ = true;
        req_->ctx->Cancel();
        return false;
      }
      size_t left = static_cast<size_t>(n);
      while (first < 2 && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      }
      if (first < 2) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    if (first >= 2) return true;
    // The socket is full: the rest goes out when the client takes it.
    std::vector<asio::const_buffer> rest;
    for (int i = first; i < 2; ++i) rest.emplace_back(iov[i].iov_base, iov[i].iov_len);
    {
      std::lock_guard lock(hand_mu_);
      Attach();
    }
    std::promise<beast::error_code> done;
    auto written = done.get_future();
    asio::post(stream_.get_executor(), [this, &rest, &done] {
      stream_.expires_after(options().write_timeout);
      asio::async_write(stream_, rest, [this, &done](beast::error_code ec, size_t) {
        stream_.expires_never();
        done.set_value(ec);
      });
    });
    if (written.get()) {
      broken_ = true;
      req_->ctx->Cancel();
      return false;
    }
    return true;
  }

  // On the strand, once the reply is out.
  void AfterReply() {
    bool watched;
    {
      std::lock_guard lock(hand_mu_);
      watched = std::exchange(watching_, Watching::kNone) != Watching::kNone;
    }
    if (watched) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    req_.reset();
    res_.reset();
    if (broken_ || body_broken_ || !keep_alive_) return LingerClose();
    WaitForRequest();
  }

  void WarnTooLarge(size_t limit) const {
    state_->logger.Warn()
        .Str("method", req_ ? req_->method : "")
        .Str("path", req_ ? req_->path : "")
        .Int("limit_bytes", static_cast<int64_t>(limit))
        .Msg("HTTP request body too large; refused");
  }

  void RefuseTooLarge(size_t limit) {
    WarnTooLarge(limit);
    RefuseAndClose(TooLarge(limit));
  }

  // On the strand: answers without a handler and ends the connection.
  void RefuseAndClose(Canned c) {
    phase_ = Phase::kBusy;
    auto reply = std::make_shared<std::string>(CannedReply(c));
    stream_.expires_after(options().write_timeout);
    asio::async_write(stream_, asio::buffer(*reply),
                      [self = shared_from_this(), reply](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->LingerClose();
                      });
  }

  // Ends the sending side, then takes what the client still sends for a short while, so a
  // reply sent before the request was read whole reaches it instead of a reset.
  void LingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    lingered_ = 0;
    stream_.expires_after(kLingerTime);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(asio::buffer(Chunk(), kChunkBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerBytes) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  const std::shared_ptr<Shared> state_;
  beast::tcp_stream stream_;
  int fd_ = -1;  // the socket's, also while it is detached
  tcp protocol_ = tcp::v4();
  const Clock::time_point opened_ = Clock::now();
  // When the request being read began (see WaitForRequest); its time-outs count from here.
  Clock::time_point request_start_;
  beast::flat_buffer buffer_{kMaxBufferedBytes};
  std::optional<RequestParser> parser_;
  ChunkExtensionBound chunk_extension_bound_;
  // Body bytes on their way to the handler; made at the first body, so that an idle or slow
  // connection holds no more than its head.
  std::unique_ptr<char[]> chunk_;
  const std::string remote_addr_, local_addr_;
  const int remote_port_, local_port_;
  size_t served_ = 0;
  size_t lingered_ = 0;
  // Written by whoever holds the connection; read by the strand when the server shuts down.
  std::atomic<Phase> phase_{Phase::kWaiting};
  // Between the strand and the worker that finishes a reply (see Finish).
  std::mutex hand_mu_;
  bool serving_ = false;      // a handler runs
  uint64_t serving_seq_ = 0;  // which request of the connection it is
  // What a wait for the socket to turn readable is for, while one is set (see Watch).
  enum class Watching {
    kNone,
    kClientLeaving,  // a handler runs: readable means its client left (or sent a next request)
    kNextRequest,    // the reply is out: the same wait is now the wait for the next request
  };
  Watching watching_ = Watching::kNone;
  uint64_t late_watch_ = 0;  // the worker's: the running request's ticket for its watch
  bool detached_ = false;    // the socket is out of its I/O thread's loop (see Detach)
  asio::steady_timer idle_timer_{stream_.get_executor()};
  // A file reply in progress: the worker's while it serves, then the strand's (see StartFile).
  std::shared_ptr<const FileBody> file_;
  off_t file_at_ = 0;
  size_t file_left_ = 0;
  asio::steady_timer send_timer_{stream_.get_executor()};
  uint64_t send_ticket_ = 0;   // the strand's: which wait for room the timer stands for
  bool sending_file_ = false;  // the strand's: SendFileRest waits for room
  // Per request; set on the strand before the worker runs and read there after it is done.
  std::shared_ptr<Request> req_;
  std::shared_ptr<Response> res_;
  bool streamed_ = false;
  // A streamed request's body as its handler reads it; kept while the body is read later.
  std::optional<BodyStream> body_stream_;
  bool deferred_ = false;       // the handler returned and reads its body later (see ReadDeferred)
  bool awaiting_body_ = false;  // the strand's: it waits for the next piece of such a body
  Clock::time_point body_start_;  // when the body began: the head was read
  size_t body_received_ = 0;
  size_t limit_ = 0;  // the body limit of its path (of any request, when refused as too large)
  bool next_buffered_ = false;  // a pipelined next request was read with this one
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool http10_ = false;
  // The worker's while it serves. Set once the head went out before the handler returned (see
  // Flush): the reply is then being sent chunked and can no longer become another.
  bool flushed_ = false;
  std::atomic<bool> broken_{false};
  std::atomic<bool> body_broken_{false};
  std::atomic<bool> body_timed_out_{false};
  // The connection's own read deadline (see ArmReadDeadline); the strand's.
  asio::steady_timer read_timer_{stream_.get_executor()};
  uint64_t read_ticket_ = 0;
  bool timed_out_ = false;
};

void OpenConnection(const std::shared_ptr<Shared>& state, tcp::socket socket, const Ends& ends) {
  // Started on its own loop, where everything on its socket runs.
  auto connection = std::make_shared<Connection>(state, std::move(socket), ends);
  asio::post(connection->Executor(), [connection] { connection->Start(); });
}

std::shared_ptr<Connection> HoldConnection(Connection* connection) {
  return connection->weak_from_this().lock();
}

void CloseIfWaiting(const std::shared_ptr<Connection>& connection) { connection->CloseIfWaiting(); }

}  // namespace velmo::http::detail
