#include "mcp/streamable_http.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

namespace velmo::mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSessionHeader = "Mcp-Session-Id";
constexpr const char* kVersionHeader = "MCP-Protocol-Version";
// How long a GET waits for the session's previous stream to be let go before it is refused with
// 409: a client that reconnects at once may come before the server has ended the stream it
// dropped, which takes a moment once the server has seen the connection close.
constexpr auto kStreamHandOver = std::chrono::milliseconds(500);

int64_t NowTicks() { return Clock::now().time_since_epoch().count(); }

std::string NewSessionId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The media type of a header value, without parameters, lower-cased.
std::string MediaType(std::string_view value) { return Lower(Trim(value.substr(0, value.find(';')))); }

struct Accepts {
  bool json = false;
  bool event_stream = false;
};

Accepts ParseAccept(std::string_view header) {
  Accepts accepts;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string type = MediaType(header.substr(0, comma));
    if (type == "*/*") accepts.json = accepts.event_stream = true;
    if (type == "application/json" || type == "application/*") accepts.json = true;
    if (type == "text/event-stream" || type == "text/*") accepts.event_stream = true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return accepts;
}

void Refuse(http::Response& res, int status, int code, std::string_view message) {
  res.status = status;
  res.set_content(ErrorReply("null", code, message), "application/json");
}

}  // namespace

// One HTTP session: the protocol session plus what the transport needs to expire it and to end
// its event stream.
struct HttpSession {
  std::string id;
  std::shared_ptr<Session> session;
  std::atomic<int64_t> last_seen{NowTicks()};
  std::atomic<int> busy{0};  // POSTs in progress
  std::atomic<bool> stream_open{false};
  std::atomic<bool> ended{false};
  std::mutex mu;  // pairs with cv: wakes the event stream when the session ends or its client
                  // leaves, and a GET waiting for the stream to be let go
  std::condition_variable cv;

  // Takes the session's one event stream, waiting a moment for one being let go.
  bool TakeStream() {
    if (!stream_open.exchange(true)) return true;
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kStreamHandOver, [&] { return !stream_open.exchange(true); });
  }
  void LetGoOfStream() {
    {
      std::lock_guard lock(mu);
      stream_open = false;
    }
    cv.notify_all();
  }

  void End() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
    session->Close();
  }
};

class StreamableHttp::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Server& server, Options options, base::Context::Ptr ctx)
      : server_(server), options_(std::move(options)), ctx_(std::move(ctx)) {}

  void Serve(const http::Request& req, http::Response& res) {
    // After EndStreams, a GET (a new event stream) is refused too.
    if (closed_.load() || ctx_->Done() || (req.method == "GET" && streams_ended_.load())) {
      Refuse(res, 503, -32000, "Service Unavailable: server is shutting down");
      return;
    }
    if (req.method == "POST") return Post(req, res);
    if (req.method == "GET") return Get(req, res);
    if (req.method == "DELETE") return Delete(req, res);
    res.set_header("Allow", "GET, POST, DELETE");
    Refuse(res, 405, -32000, "Method not allowed.");
  }

  void EndStreams() {
    streams_ended_ = true;
    std::shared_lock lock(mu_);
    for (auto& [id, s] : sessions_) {
      // Taken so that a stream between its check and its wait still sees the flag.
      { std::lock_guard stream_lock(s->mu); }
      s->cv.notify_all();
    }
  }

  void Shutdown() {
    std::unordered_map<std::string, std::shared_ptr<HttpSession>> ending;
    {
      std::unique_lock lock(mu_);
      closed_ = true;
      ending.swap(sessions_);
    }
    for (auto& [id, s] : ending) s->End();
  }

  size_t SessionCount() const {
    std::shared_lock lock(mu_);
    return sessions_.size();
  }

 private:
  // Marks a POST in progress so that a long call does not let its session expire under it.
  struct Busy {
    explicit Busy(HttpSession& s) : s(s) { ++s.busy; }
    ~Busy() {
      s.last_seen = NowTicks();
      --s.busy;
    }
    HttpSession& s;
  };

  bool Expired(const HttpSession& s, int64_t now) const {
    if (options_.session_timeout.count() <= 0 || s.busy.load() > 0 || s.stream_open.load()) return false;
    return now - s.last_seen.load() >
           std::chrono::duration_cast<Clock::duration>(options_.session_timeout).count();
  }

  void Remove(const std::shared_ptr<HttpSession>& s) {
    {
      std::unique_lock lock(mu_);
      auto it = sessions_.find(s->id);
      if (it != sessions_.end() && it->second == s) sessions_.erase(it);
    }
    s->End();
  }

  // The session the request names, or a refusal written to `res`.
  std::shared_ptr<HttpSession> Find(const http::Request& req, http::Response& res) {
    std::string id = req.get_header_value(kSessionHeader);
    if (id.empty()) {
      Refuse(res, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
      return nullptr;
    }
    std::shared_ptr<HttpSession> s;
    {
      std::shared_lock lock(mu_);
      auto it = sessions_.find(id);
      if (it != sessions_.end()) s = it->second;
    }
    int64_t now = NowTicks();
    if (s && Expired(*s, now)) {
      Remove(s);
      s = nullptr;
    }
    if (!s || s->ended.load()) {
      Refuse(res, 404, -32001, "Session not found");
      return nullptr;
    }
    std::string version = req.get_header_value(kVersionHeader);
    if (!version.empty() && !IsSupportedVersion(version)) {
      Refuse(res, 400, -32000, "Bad Request: Unsupported protocol version: " + version);
      return nullptr;
    }
    s->last_seen = now;
    res.set_header(kSessionHeader, s->id);
    return s;
  }

  // Drops expired sessions; run when a session is made, so idle ones cannot pile up.
  void Sweep() {
    if (options_.session_timeout.count() <= 0) return;
    int64_t now = NowTicks();
    int64_t every = std::chrono::duration_cast<Clock::duration>(options_.session_timeout).count() / 2;
    int64_t last = last_sweep_.load();
    if (now - last < every || !last_sweep_.compare_exchange_strong(last, now)) return;
    std::vector<std::shared_ptr<HttpSession>> expired;
    {
      std::unique_lock lock(mu_);
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (Expired(*it->second, now)) {
          expired.push_back(std::move(it->second));
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : expired) s->End();
  }

  void Post(const http::Request& req, http::Response& res) {
    if (req.body.size() > options_.max_body_bytes) {
      Refuse(res, 413, -32000, "Payload Too Large");
      return;
    }
    Accepts accepts = ParseAccept(req.get_header_value("Accept"));
    if (!accepts.json || !accepts.event_stream) {
      Refuse(res, 406, -32000,
             "Not Acceptable: Client must accept both application/json and text/event-stream");
      return;
    }
    if (MediaType(req.get_header_value("Content-Type")) != "application/json") {
      Refuse(res, 415, -32000, "Unsupported Media Type: Content-Type must be application/json");
      return;
    }
    auto message = ParseMessage(req.body);
    if (!message) {
      res.status = 400;
      res.set_content(message.error().Reply(), "application/json");
      return;
    }
    if (message->kind == Message::Kind::Request && message->method == "initialize") {
      return Initialize(*message, res);
    }
    auto s = Find(req, res);
    if (!s) return;
    Busy busy(*s);
    auto reply = s->session->Handle(*message);
    if (message->kind != Message::Kind::Request) {
      res.status = 202;
      return;
    }
    if (!reply && s->ended.load()) {
      Refuse(res, 404, -32001, "Session not found");
      return;
    }
    WriteEvent(res, reply ? *reply : std::string());
  }

  void Initialize(const Message& message, http::Response& res) {
    Sweep();
    auto s = std::make_shared<HttpSession>();
    s->session = server_.NewSession(ctx_);
    auto reply = s->session->Handle(message);
    if (s->session->initialized()) {
      s->id = NewSessionId();
      std::unique_lock lock(mu_);
      if (closed_) {
        lock.unlock();
        s->End();
        Refuse(res, 503, -32000, "Service Unavailable: server is shutting down");
        return;
      }
      sessions_.emplace(s->id, s);
      res.set_header(kSessionHeader, s->id);
      if (sessions_.size() > options_.max_sessions) {
        if (auto oldest = TakeLeastRecentlyUsedIdle(s.get())) {
          lock.unlock();
          oldest->End();
        }
      }
    }
    WriteEvent(res, reply ? *reply : std::string());
  }

  // Removes and gives the idle session seen longest ago other than `keep`, or nothing when no
  // other session is idle. Called with mu_ held for writing.
  std::shared_ptr<HttpSession> TakeLeastRecentlyUsedIdle(const HttpSession* keep) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      const HttpSession& s = *it->second;
      if (&s == keep || s.busy.load() > 0 || s.stream_open.load()) continue;
      if (oldest == sessions_.end() || s.last_seen.load() < oldest->second->last_seen.load()) {
        oldest = it;
      }
    }
    if (oldest == sessions_.end()) return nullptr;
    auto taken = std::move(oldest->second);
    sessions_.erase(oldest);
    return taken;
  }

  static void WriteEvent(http::Response& res, const std::string& reply) {
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Content-Type", "text/event-stream");
    if (reply.empty()) return;  // a cancelled request: the stream ends without a message
    static constexpr std::string_view kPrefix = "event: message\ndata: ";
    res.body.reserve(kPrefix.size() + reply.size() + 2);
    res.body.append(kPrefix).append(reply).append("\n\n");
  }

  void Get(const http::Request& req, http::Response& res) {
    if (!ParseAccept(req.get_header_value("Accept")).event_stream) {
      Refuse(res, 406, -32000, "Not Acceptable: Client must accept text/event-stream");
      return;
    }
    auto s = Find(req, res);
    if (!s) return;
    if (!s->TakeStream()) {
      Refuse(res, 409, -32000, "Conflict: Only one SSE stream is allowed per session");
      return;
    }
    if (open_streams_.fetch_add(1) >= options_.max_event_streams) {
      --open_streams_;
      s->LetGoOfStream();
      res.set_header("Retry-After", "5");
      Refuse(res, 503, -32000, "Service Unavailable: too many streams");
      return;
    }
    auto self = shared_from_this();
    // The releaser may run more than once if the response is copied; count the stream once.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto next_ping = std::make_shared<Clock::time_point>(Clock::now());
    // The HTTP server cancels the request's context as soon as its client's connection closes:
    // the stream ends then, not at the next ping that fails to write, so that the client can
    // open it again at once.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    const auto client = req.ctx;
    const uint64_t hook = client->OnDone([s, gone] {
      {
        std::lock_guard lock(s->mu);
        *gone = true;
      }
      s->cv.notify_all();
    });
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [self, s, next_ping, gone](size_t, http::DataSink& sink) {
          // Come back at least once a second, so the HTTP server's own shutdown is noticed.
          auto until = std::min(*next_ping, Clock::now() + std::chrono::seconds(1));
          {
            std::unique_lock lock(s->mu);
            s->cv.wait_until(lock, until, [&] {
              return s->ended.load() || gone->load() || self->streams_ended_.load();
            });
          }
          if (gone->load()) return false;
          if (s->ended.load() || self->streams_ended_.load() || self->closed_.load() ||
              self->ctx_->Done()) {
            sink.done();
            return true;
          }
          if (Clock::now() >= *next_ping) {
            static constexpr std::string_view kPing = ": keep-alive\n\n";
            if (!sink.write(kPing.data(), kPing.size())) return false;  // the client has left
            *next_ping = Clock::now() +
                         std::chrono::duration_cast<Clock::duration>(self->options_.keepalive);
          }
          s->last_seen = NowTicks();
          return true;
        },
        [self, s, released, client, hook](bool) {
          if (released->exchange(true)) return;
          client->RemoveOnDone(hook);
          s->last_seen = NowTicks();
          // Counted out before it is let go, so that a GET waiting for it finds room.
          --self->open_streams_;
          s->LetGoOfStream();
        });
  }

  void Delete(const http::Request& req, http::Response& res) {
    auto s = Find(req, res);
    if (!s) return;
    Remove(s);
    res.status = 200;
  }

  Server& server_;
  const Options options_;
  const base::Context::Ptr ctx_;
  mutable std::shared_mutex mu_;  // guards sessions_ and closed_ changes
  std::unordered_map<std::string, std::shared_ptr<HttpSession>> sessions_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> streams_ended_{false};  // set once, by EndStreams
  std::atomic<size_t> open_streams_{0};
  std::atomic<int64_t> last_sweep_{0};
};

StreamableHttp::StreamableHttp(Server& server, Options options, base::Context::Ptr ctx)
    : impl_(std::make_shared<Impl>(server, std::move(options), std::move(ctx))) {}

StreamableHttp::~StreamableHttp() { Shutdown(); }

http::Handler StreamableHttp::Handler() {
  return [impl = impl_](const http::Request& req, http::Response& res) { impl->Serve(req, res); };
}

void StreamableHttp::EndStreams() { impl_->EndStreams(); }

void StreamableHttp::Shutdown() { impl_->Shutdown(); }

size_t StreamableHttp::session_count() const { return impl_->SessionCount(); }

}  // namespace velmo::mcp
