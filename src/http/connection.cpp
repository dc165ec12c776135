#include "http/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "http/body_reader.h"
#include "http/body_stream.h"
#include "http/connection_socket.h"
#include "http/reply_writer.h"
#include "http/wire.h"

namespace velmo::http::detail {

namespace {

// Bytes read but not yet parsed at most: a head, a read of body bytes and a chunk line fit, an
// endless chunk line does not.
constexpr size_t kMaxBufferedBytes = 128 * 1024;
// Room for the part headers and boundaries of an upload's multipart body beyond its content limit.
constexpr size_t kUploadFramingBytes = 1 << 20;
// What a lingering close takes from the client at most.
constexpr size_t kLingerBytes = 1 << 20;
// How long a worker waits for the next request of a client whose last one was quick.
constexpr auto kNextRequestWait = std::chrono::milliseconds(2);

}  // namespace

// One accepted connection, one request at a time. Its steps on the socket run on its strand
// (the loop of its I/O thread); a handler runs on a worker, which meanwhile owns the writing
// side (see ReplyWriter) and, between quick requests, keeps the connection and reads the next
// request itself, the socket out of the loop (see Finish). Where it stands is `state_`:
//
//   kIdle ─► kReadingHead ─► [kReadingBody] ─► kServing ─► kWriting ─► kIdle (kept alive)
//                │                │               │           └──────► kSendingFile ─► kIdle
//                └───── a refusal or the end ─────┴──────────────────► kClosing
//   kServing ─► kReadingUpload ─► kServing: an upload its handler reads as it arrives.
//
// A request that runs longer than a moment has its socket watched for the client going away
// (`watching_`, under the socket's mutex); the same wait becomes the wait for the next request
// once the reply is out.
class Connection : public std::enable_shared_from_this<Connection>, public ReplyChannel {
 public:
  Connection(std::shared_ptr<Shared> state, tcp::socket socket, const Ends& ends)
      : shared_(std::move(state)),
        socket_(std::move(socket)),
        remote_addr_(ends.remote.ip),
        local_addr_(ends.local.ip),
        remote_port_(ends.remote.port),
        local_port_(ends.local.port) {
    std::lock_guard lock(shared_->mu);
    shared_->connections.insert(this);
  }
  ~Connection() override {
    std::lock_guard lock(shared_->mu);
    shared_->connections.erase(this);
    shared_->cv.notify_all();
  }

  // Its owner was checked before it was made (see Shared::Admit).
  void Start() { WaitForRequest(); }

  [[nodiscard]] auto Executor() { return socket_.executor(); }

  // From Shutdown: a connection between requests closes now; a busy one after its reply. A file
  // reply still going out ends too, and an upload still arriving: a stop waits for neither.
  void CloseIfWaiting() {
    asio::post(socket_.executor(), [self = shared_from_this()] {
      bool next_request;
      {
        std::lock_guard lock(self->socket_.mu);
        next_request = self->watching_ == Watching::kNextRequest;
      }
      const State now = self->state_now();
      if (next_request || now == State::kIdle || now == State::kReadingHead ||
          now == State::kSendingFile || now == State::kReadingUpload) {
        self->socket_.Close();
      }
    });
  }

  bool Flush(Response& res) override { return writer_.Flush(res); }

 private:
  enum class State {
    kIdle,           // waiting for a request's first byte
    kReadingHead,    // a request's head is arriving
    kReadingBody,    // its body, read whole before the handler runs
    kServing,        // a worker runs its handler
    kReadingUpload,  // an upload its handler reads as it arrives (see ReadUpload)
    kWriting,        // the worker sends the reply
    kSendingFile,    // the strand sends the rest of a file reply as the client takes it
    kClosing,        // refused or done: the connection ends
  };
  // Written by whoever holds the connection; read by the strand when the server shuts down.
  State state_now() const { return state_.load(); }
  void Enter(State s) { state_.store(s); }

  const ServerOptions& options() const { return shared_->options; }

  // Waits for the first byte of a request (the idle time-out on a kept-alive connection), then
  // reads its head. A request's time-outs count from its start: the connection's start for its
  // first request, else the arrival of its first byte.
  void WaitForRequest() {
    Enter(State::kIdle);
    if (shared_->stopping) return socket_.Close();
    if (served_ == 0) {
      request_start_ = opened_;
    } else if (buffer_.size() > 0) {
      request_start_ = Clock::now();
    }
    if (buffer_.size() > 0) return ParseHead();
    // A connection that never sent a byte, or stayed idle between requests, is closed without a
    // word: there is no request to answer.
    socket_.ArmReadDeadline(served_ == 0 ? request_start_ + options().read_header_timeout
                                         : Clock::now() + options().idle_timeout,
                            shared_from_this());
    socket_.stream().async_read_some(buffer_.prepare(BodyReader::kReadBytes),
                                     [self = shared_from_this()](beast::error_code ec, size_t n) {
                                       if (self->socket_.ReadEnded(ec))
                                         return self->socket_.Close();
                                       if (self->served_ > 0) self->request_start_ = Clock::now();
                                       self->buffer_.commit(n);
                                       self->ParseHead();
                                     });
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
    Enter(State::kReadingHead);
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
    if (buffer_.size() + BodyReader::kReadBytes > buffer_.max_size()) {
      return OnHead(bhttp::error::header_limit);
    }
    socket_.ArmReadDeadline(request_start_ + options().read_header_timeout, shared_from_this());
    socket_.stream().async_read_some(buffer_.prepare(BodyReader::kReadBytes),
                                     [self = shared_from_this()](beast::error_code ec, size_t n) {
                                       if (self->socket_.ReadEnded(ec)) {
                                         // Part of a head came: it is answered before the close.
                                         if (ec == beast::error::timeout)
                                           return self->RefuseAndClose(kHeadTimedOut);
                                         return self->socket_.Close();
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
      return socket_.Close();
    }
    if (ec) return RefuseAndClose({400, "Bad Request\n"});
    Proceed(Begin());
  }

  // What a request whose head is read needs next.
  enum class Next { kTooLarge, kContinue, kReadBody, kUpload, kRun, kBadBody };

  // Once a head is read and admitted: makes the request and decides what comes next.
  Next Begin() {
    Enter(State::kServing);
    ++served_;
    req_ = std::make_shared<Request>();
    res_ = std::make_shared<Response>();
    Request& req = *req_;
    FillRequest(parser_->get(), req);
    req.remote_addr = remote_addr_;
    req.remote_port = remote_port_;
    req.local_addr = local_addr_;
    req.local_port = local_port_;
    req.ctx = base::Context::WithCancel(base::Context::Background());
    writer_.Begin(req, parser_->get().version() == 10);

    limit_ = shared_->rules.LimitFor(req.path);
    const bool chunked = parser_->chunked();
    const auto announced = parser_->content_length();
    const bool has_body = chunked || announced.value_or(0) > 0;
    const bool reads_body = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
    upload_ = reads_body && shared_->rules.streamed.contains(req.path);
    body_.Begin(upload_);
    if (announced && *announced > (reads_body ? limit_ : shared_->rules.max)) {
      if (!reads_body) limit_ = shared_->rules.max;
      return Next::kTooLarge;
    }
    // A body where none is read: served, then the connection ends so the bytes are never taken
    // for a next request.
    if (!reads_body && has_body) writer_.EndAfterReply();
    if (!parser_->keep_alive() || served_ >= options().keep_alive_max_requests) {
      writer_.EndAfterReply();
    }
    if (!reads_body || !has_body) return Next::kRun;
    if (beast::iequals(req.get_header_value("Expect"), "100-continue")) return Next::kContinue;
    return upload_ ? Next::kUpload : Next::kReadBody;
  }

  // On the strand: carries out what Begin decided.
  void Proceed(Next next) {
    switch (next) {
      case Next::kTooLarge:
        return RefuseTooLarge(limit_);
      case Next::kContinue: {
        socket_.stream().expires_after(options().write_timeout);
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        return asio::async_write(socket_.stream(), asio::buffer(kContinue.data(), kContinue.size()),
                                 [self = shared_from_this()](beast::error_code ec, size_t) {
                                   if (ec) return self->socket_.Close();
                                   self->Proceed(self->upload_ ? Next::kUpload : Next::kReadBody);
                                 });
      }
      case Next::kUpload:
        parser_->body_limit(limit_ + kUploadFramingBytes);
        return Dispatch();
      case Next::kReadBody:
        Enter(State::kReadingBody);
        parser_->body_limit(limit_);
        req_->body.reserve(parser_->content_length().value_or(0));
        return ReadBody();
      case Next::kRun:
        return Dispatch();
      case Next::kBadBody:
        return RefuseAndClose({400, "Bad Request: the request body could not be read\n"});
    }
  }

  // Reads the whole body into the request under the limit, then runs the handler.
  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    body_.ReadPiece(request_start_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec == bhttp::error::body_limit) return self->RefuseTooLarge(self->limit_);
      if (ec == beast::error::timeout) return self->RefuseAndClose(kBodyTimedOut);
      if (ec) return self->Proceed(Next::kBadBody);
      self->req_->body.append(self->body_.Chunk(), n);
      self->ReadBody();
    });
  }

  void BodyBroke(beast::error_code ec) {
    body_broken_ = true;
    body_timed_out_ = ec == beast::error::timeout;
    req_->ctx->Cancel();
  }

  // On the strand: hands the request to a worker.
  void Dispatch() {
    socket_.stream().expires_never();
    shared_->workers.enqueue([self = shared_from_this()] { self->Serve(); });
  }

  // On a worker: runs the request, and the next ones of a client that sends them at once, each
  // read here (see TakeNext); the connection goes back to its strand when that ends.
  void Serve() {
    do {
      StartServing();
      if (RunHandler()) return ReadUpload();
      Enter(State::kWriting);
      writer_.Write(*res_);
    } while (!Finish());
  }

  // An upload its handler reads as it arrives (BodyStream::ReadMultipartThen): the strand waits
  // for each piece with no thread held, a worker takes it, and once the body has ended a worker
  // lets the handler answer. One step at a time, so the body and the chunk pass between them.
  void ReadUpload() {
    asio::post(socket_.executor(), [self = shared_from_this()] { self->NextUploadPiece(); });
  }

  // On the strand. A stopping server reads no more of it.
  void NextUploadPiece() {
    if (parser_->is_done()) return ConcludeUploadOnWorker(true);
    if (shared_->stopping) {
      BodyBroke(asio::error::operation_aborted);
      return ConcludeUploadOnWorker(false);
    }
    Enter(State::kReadingUpload);
    body_.ReadPiece(request_start_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->Enter(State::kServing);
      if (ec) {
        self->BodyBroke(ec);
        return self->ConcludeUploadOnWorker(false);
      }
      self->shared_->workers.enqueue([self, n] {
        bool more = false;
        try {
          more = n == 0 || self->body_stream_->Feed(self->body_.Chunk(), n);
        } catch (...) {
          more = false;  // the handler hears of a body it could not take
        }
        if (!more) return self->ConcludeUpload(false);
        self->ReadUpload();
      });
    });
  }

  void ConcludeUploadOnWorker(bool read) {
    shared_->workers.enqueue([self = shared_from_this(), read] { self->ConcludeUpload(read); });
  }

  // On a worker: the handler answers now that its body has ended, and the connection goes on as
  // after any reply.
  void ConcludeUpload(bool read) {
    Response& res = *res_;
    try {
      body_stream_->Conclude(read, res);
    } catch (...) {
      shared_->logger.Error()
          .Str("method", req_->method)
          .Str("path", req_->path)
          .Err("exception after the request body")
          .Msg("HTTP handler failed");
      res = Response{};
      res.status = 500;
      res.set_content("Internal Server Error\n", kPlain);
    }
    AfterUploadBody(res);
    Enter(State::kWriting);
    writer_.Write(res);
    if (!Finish()) Serve();
  }

  // A request that is still running after a moment has its socket watched for the client going
  // away; a quick one never pays for the watch.
  void StartServing() {
    Enter(State::kServing);
    body_broken_ = false;
    body_timed_out_ = false;
    std::lock_guard lock(socket_.mu);
    serving_ = true;
    ++serving_seq_;
    if (!upload_) {
      late_watch_ = shared_->late.Add([self = shared_from_this(), seq = serving_seq_] {
        asio::post(self->socket_.executor(), [self, seq] { self->Watch(seq); });
      });
    }
  }

  // On the strand. Readable during a handler means a next request, or the end of a client that
  // left. Once a kept-alive reply is out, the same wait is the wait for the next request (see
  // Finish).
  void Watch(uint64_t seq) {
    {
      std::lock_guard lock(socket_.mu);
      if (!serving_ || serving_seq_ != seq || watching_ != Watching::kNone) return;
      socket_.Attach();
      watching_ = Watching::kClientLeaving;
    }
    socket_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), seq](beast::error_code ec) {
          std::unique_lock lock(self->socket_.mu);
          if (self->watching_ == Watching::kNextRequest) {
            self->watching_ = Watching::kNone;
            self->idle_timer_.cancel();
            lock.unlock();
            self->req_.reset();
            self->res_.reset();
            if (ec) return self->socket_.Close();
            return self->WaitForRequest();  // its bytes are there: read at once
          }
          if (ec || self->watching_ == Watching::kNone) return;
          self->watching_ = Watching::kNone;
          // Taken under the lock: once it is released the worker may go on to a next request.
          const auto ctx = self->req_->ctx;
          lock.unlock();
          char byte;
          const ssize_t n = ::recv(self->socket_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ctx->Cancel();
          } else if (n < 0) {
            self->Watch(seq);  // woken without data
          }
        });
  }

  // On a worker: runs the handler; the response is in res_ after it. True when the handler
  // reads its upload later (see ReadUpload) and answers then.
  bool RunHandler() {
    Request& req = *req_;
    Response& res = *res_;
    res.channel_ = std::shared_ptr<detail::ReplyChannel>(shared_from_this(), this);
    body_stream_.reset();
    bool threw = false;
    try {
      if (upload_) {
        body_stream_.emplace(limit_, req.get_header_value("Content-Type"));
        detail::StreamedBodyScope scope(req, *body_stream_);
        shared_->handler(req, res);
      } else {
        shared_->handler(req, res);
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
      shared_->logger.Error()
          .Str("method", req.method)
          .Str("path", req.path)
          .Err(what)
          .Msg("HTTP handler failed");
      if (writer_.Flushed()) {
        writer_.EndAfterReply();  // the reply breaks off where it stands
      } else {
        res = Response{};
        res.status = 500;
        res.set_content("Internal Server Error\n", kPlain);
      }
    }
    res.channel_.reset();
    const bool later =
        upload_ && body_stream_ && body_stream_->Deferred() && !threw && !writer_.Flushed();
    if (!later) AfterUploadBody(res);
    return later;
  }

  // Once an upload's handler has answered: a body too large or too slow gets the server's
  // refusal instead of the handler's reply.
  void AfterUploadBody(Response& res) {
    if (!upload_ || !body_stream_) return;
    if (!writer_.Flushed() && (body_stream_->TooLarge() || body_timed_out_)) {
      Canned c = body_timed_out_ ? kBodyTimedOut : TooLarge(limit_);
      if (!body_timed_out_) WarnTooLarge(limit_);
      res = Response{};
      res.status = c.status;
      res.set_content(c.text, kPlain);
      writer_.EndAfterReply();
    }
    if (!parser_->is_done()) writer_.EndAfterReply();  // its unread bytes are no next request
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
    const bool file_rest = writer_.file().Pending();
    const bool reusable = writer_.KeepAlive() && !writer_.Broken() && !body_broken_ &&
                          !shared_->stopping && !file_rest;
    bool watched, watch_waits_next;
    {
      std::lock_guard lock(socket_.mu);
      serving_ = false;
      watched = watching_ != Watching::kNone;
      // A pipelined next request already read is parsed by the strand at once.
      watch_waits_next = watched && reusable && buffer_.size() == 0;
      if (watch_waits_next) {
        watching_ = Watching::kNextRequest;
        idle_timer_.expires_after(options().idle_timeout);
        idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (ec) return;
          std::lock_guard lock(self->socket_.mu);
          // The watch then ends with an error.
          if (self->watching_ == Watching::kNextRequest) self->socket_.Close();
        });
      }
    }
    shared_->late.Withdraw(std::exchange(late_watch_, 0));
    if (watch_waits_next) return true;
    std::optional<Next> next;
    // Not when a queued request needs this thread.
    if (!watched && reusable && !upload_ && (buffer_.size() > 0 || shared_->workers.HasRoom())) {
      {
        std::lock_guard lock(socket_.mu);
        socket_.Detach();
      }
      next = TakeNext();
      if (next == Next::kRun) return false;
    }
    socket_.AttachLocked();  // the strand works on the socket through its loop
    auto self = shared_from_this();
    if (next) {
      asio::post(socket_.executor(), [self, next] { self->Proceed(*next); });
    } else if (file_rest) {
      asio::post(socket_.executor(), [self] { self->SendFileRest(); });
    } else {
      asio::post(socket_.executor(), [self] { self->AfterReply(); });
    }
    return true;
  }

  // On a worker, between requests of an unwatched connection: waits a moment for a next
  // request and takes it once it has arrived whole (a client may send its head and body
  // apart). kRun: it is ready to run here; another step: the strand goes on with it; nothing:
  // silence, or a request still arriving when the moment is over or with a large body, left
  // to the strand, which parses the buffer from the start.
  std::optional<Next> TakeNext() {
    const int fd = socket_.fd();
    const auto until = Clock::now() + kNextRequestWait;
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
          if (parser_->chunked() || body > BodyReader::kChunkBytes) return std::nullopt;
          if (body <= buffer_.size() - head) break;
        }
      }
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      pollfd ready{fd, POLLIN, 0};
      const int n = ::ppoll(&ready, 1, &wait, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || shared_->stopping) return std::nullopt;
      if (buffer_.size() + BodyReader::kReadBytes > buffer_.max_size()) return std::nullopt;
      if (buffer_.size() == 0) request_start_ = Clock::now();
      auto space = buffer_.prepare(BodyReader::kReadBytes);
      const ssize_t got = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      if (got <= 0) return std::nullopt;  // the strand sees the end or the error itself
      buffer_.commit(static_cast<size_t>(got));
    }
    buffer_.consume(head);
    const Next next = Begin();
    if (next != Next::kReadBody) return next;
    parser_->body_limit(limit_);
    return body_.TakeBuffered(req_->body) ? Next::kRun : Next::kBadBody;
  }

  // On the strand: the rest of a file reply; then the connection goes on as after any reply.
  void SendFileRest() {
    Enter(State::kSendingFile);
    writer_.file().SendRest(shared_from_this(), [this](bool sent) {
      if (!sent) writer_.Break();
      AfterReply();
    });
  }

  // On the strand, once the reply is out.
  void AfterReply() {
    bool watched;
    {
      std::lock_guard lock(socket_.mu);
      watched = std::exchange(watching_, Watching::kNone) != Watching::kNone;
    }
    if (watched) {
      beast::error_code ignored;
      socket_.socket().cancel(ignored);
    }
    req_.reset();
    res_.reset();
    if (writer_.Broken() || body_broken_ || !writer_.KeepAlive()) return LingerClose();
    WaitForRequest();
  }

  void WarnTooLarge(size_t limit) const {
    shared_->logger.Warn()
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
    Enter(State::kClosing);
    auto reply = std::make_shared<std::string>(CannedReply(c));
    socket_.stream().expires_after(options().write_timeout);
    asio::async_write(socket_.stream(), asio::buffer(*reply),
                      [self = shared_from_this(), reply](beast::error_code ec, size_t) {
                        if (ec) return self->socket_.Close();
                        self->LingerClose();
                      });
  }

  // Ends the sending side, then takes what the client still sends for a short while, so a
  // reply sent before the request was read whole reaches it instead of a reset.
  void LingerClose() {
    Enter(State::kClosing);
    beast::error_code ec;
    socket_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return socket_.Close();
    lingered_ = 0;
    socket_.stream().expires_after(kLingerTime);
    Drain();
  }

  void Drain() {
    socket_.stream().async_read_some(asio::buffer(body_.Chunk(), BodyReader::kChunkBytes),
                                     [self = shared_from_this()](beast::error_code ec, size_t n) {
                                       self->lingered_ += n;
                                       if (ec || self->lingered_ > kLingerBytes)
                                         return self->socket_.Close();
                                       self->Drain();
                                     });
  }

  const std::shared_ptr<Shared> shared_;
  ConnectionSocket socket_;
  std::atomic<State> state_{State::kIdle};
  const Clock::time_point opened_ = Clock::now();
  // When the request being read began (see WaitForRequest); its time-outs count from here.
  Clock::time_point request_start_;
  beast::flat_buffer buffer_{kMaxBufferedBytes};
  std::optional<RequestParser> parser_;
  ChunkExtensionBound chunk_extension_bound_;
  BodyReader body_{socket_, buffer_, parser_, shared_->options};
  ReplyWriter writer_{socket_, shared_->options, shared_->stopping};
  const std::string remote_addr_, local_addr_;
  const int remote_port_, local_port_;
  size_t served_ = 0;
  size_t lingered_ = 0;
  // Under socket_.mu, between the strand and the worker that finishes a reply (see Finish).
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
  asio::steady_timer idle_timer_{socket_.executor()};
  // Per request; set on the strand before the worker runs and read there after it is done.
  std::shared_ptr<Request> req_;
  std::shared_ptr<Response> res_;
  bool upload_ = false;  // its handler reads the body as it arrives
  // An upload's body as its handler reads it; kept while the body is read later.
  std::optional<BodyStream> body_stream_;
  size_t limit_ = 0;  // the body limit of its path (of any request, when refused as too large)
  std::atomic<bool> body_broken_{false};
  std::atomic<bool> body_timed_out_{false};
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
