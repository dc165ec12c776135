#include "http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "http/body_stream.h"
#include "http/connection_pool.h"
#include "http/peer_admission.h"

namespace velmo::http {

namespace {

// Any path, even one holding a decoded line break.
constexpr const char* kAnyPath = R"([\s\S]*)";

std::string PeerKey(const std::string& ip, int port) { return ip + "|" + std::to_string(port); }

// The peer of a connected socket as PeerKey, when its local port is `port`.
std::optional<std::string> AcceptedPeer(int fd, int port) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return std::nullopt;  // not connected: a listener or something else
  }
  char ip[INET6_ADDRSTRLEN] = {};
  int local_port = -1, peer_port = -1;
  if (local.ss_family == AF_INET) {
    local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &p->sin_addr, ip, sizeof(ip));
    peer_port = ntohs(p->sin_port);
  } else if (local.ss_family == AF_INET6) {
    local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    auto* p = reinterpret_cast<sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &p->sin6_addr, ip, sizeof(ip));
    peer_port = ntohs(p->sin6_port);
  }
  // Outgoing connections have ephemeral local ports, never the port a listener holds.
  if (local_port != port) return std::nullopt;
  return PeerKey(ip, peer_port);
}

struct BodyRules {
  size_t max;
  std::map<std::string, size_t, std::less<>> streamed;

  [[nodiscard]] size_t LimitFor(std::string_view path) const {
    auto it = streamed.find(path);
    return it == streamed.end() ? max : it->second;
  }
};

// The body length the request announces; nothing for a chunked body, none at all or a
// malformed length (the library refuses that one itself).
std::optional<uint64_t> AnnouncedLength(const Request& req) {
  if (!req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return std::nullopt;
  std::string text = req.get_header_value("Content-Length");
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// Sends the reply, then closes the connection: bytes of a body left unread on it must never be
// parsed as a next request. The library ends a connection whose content provider fails, so the
// reply goes out through a provider that fails once it has written everything (without a
// length, the body then ends with the connection).
void CloseAfterReply(Response& res) {
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  res.set_header("Connection", "close");
  res.set_content_provider(type, [body](size_t, httplib::DataSink& sink) {
    if (!body->empty()) sink.write(body->data(), body->size());
    return false;
  });
}

void RefuseTooLarge(const Request& req, Response& res, size_t limit,
                    const logging::Logger& logger) {
  logger.Warn()
      .Str("method", req.method)
      .Str("path", req.path)
      .Int("limit_bytes", static_cast<int64_t>(limit))
      .Msg("HTTP request body too large; refused");
  res.status = 413;
  res.set_content(fmt::format("Payload Too Large: the request body exceeds {} bytes\n", limit),
                  "text/plain; charset=utf-8");
  CloseAfterReply(res);
}

// Requests whose body the library leaves to its handler (POST, PUT, PATCH, DELETE): read here
// under the limit, or handed on unread to a streamed path's handler.
void ServeWithBody(const BodyRules& rules, const Handler& handler, const logging::Logger& logger,
                   const Request& req, Response& res, const httplib::ContentReader& reader) {
  const size_t limit = rules.LimitFor(req.path);
  const auto announced = AnnouncedLength(req);
  if (announced && *announced > limit) return RefuseTooLarge(req, res, limit, logger);

  if (rules.streamed.contains(req.path)) {
    BodyStream stream(reader, limit);
    {
      detail::StreamedBodyScope scope(req, stream);
      handler(req, res);
    }
    if (stream.TooLarge()) return RefuseTooLarge(req, res, limit, logger);
    if (!stream.Complete() && (req.has_header("Transfer-Encoding") || announced.value_or(0) > 0)) {
      CloseAfterReply(res);
    }
    return;
  }

  std::string body;
  if (announced) body.reserve(*announced);
  BodyStream stream(reader, limit);
  const bool read = stream.Read([&body](const char* data, size_t length) {
    body.append(data, length);
    return true;
  });
  if (stream.TooLarge()) return RefuseTooLarge(req, res, limit, logger);
  if (!read) {
    // A peer that went away mid-body, or a broken chunked encoding.
    res.status = 400;
    res.set_content("Bad Request: the request body could not be read\n",
                    "text/plain; charset=utf-8");
    CloseAfterReply(res);
    return;
  }
  // The library made this request and reads no more of it; filling its body is what its own
  // reader would have done.
  const_cast<Request&>(req).body = std::move(body);
  handler(req, res);
}

// The owner check's verdict on the connection this thread serves. The library runs each
// connection, from its accept to its close, as one task of the pool, so the task is the
// connection: the verdict starts unknown with the task and is looked up once, at the first
// request (the library hands its handlers the connection's addresses, not its socket).
enum class PeerVerdict { Unknown, Admitted, Refused };
thread_local PeerVerdict t_peer_verdict = PeerVerdict::Unknown;

class AdmittingPool : public ConnectionPool {
 public:
  using ConnectionPool::ConnectionPool;
  void enqueue(std::function<void()> fn) override {
    ConnectionPool::enqueue([fn = std::move(fn)] {
      t_peer_verdict = PeerVerdict::Unknown;
      fn();
      t_peer_verdict = PeerVerdict::Unknown;
    });
  }
};

bool PeerAdmitted(PeerAdmission& admission, const Request& req) {
  if (t_peer_verdict == PeerVerdict::Unknown) {
    t_peer_verdict =
        admission.Admit({req.remote_addr, req.remote_port}, {req.local_addr, req.local_port})
            ? PeerVerdict::Admitted
            : PeerVerdict::Refused;
  }
  return t_peer_verdict == PeerVerdict::Admitted;
}

void RefuseForeignPeer(Response& res) {
  res.status = 403;
  res.set_content(kForeignPeerText, "text/plain; charset=utf-8");
  CloseAfterReply(res);
}

}  // namespace

struct Server::State {
  httplib::Server svr;

  // Connections with a request between its parsed headers and its written response, by peer.
  // The library gives no handle on its connections, so the idle ones are found by elimination.
  std::mutex busy_mu;  // guards busy
  std::multiset<std::string> busy;

  // Ends the reading side of every accepted, idle connection of this listener: a connection
  // waiting for its next request then sees the end and closes, instead of holding its thread
  // (and so the shutdown) for the whole idle time. Busy ones are left to finish (the library
  // takes a closed reading side for a dead peer and would drop the response).
  void EndIdleConnections(int port) {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return;
    std::lock_guard lock(busy_mu);
    while (dirent* entry = readdir(fds)) {
      char* end = nullptr;
      long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
      struct stat st {};
      if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      auto peer = AcceptedPeer(static_cast<int>(fd), port);
      if (peer && !busy.contains(*peer)) ::shutdown(static_cast<int>(fd), SHUT_RD);
    }
    closedir(fds);
  }

  std::mutex mu;  // guards done, stopping, stop_sent
  std::condition_variable cv;
  bool done = false;
  bool stopping = false;
  bool stop_sent = false;  // the library's stop() must run once only

  // The listening socket, seen by the socket-options hook before the library binds it.
  std::atomic<int> listen_fd{-1};
};

Server::Server(std::string host, int port, Handler handler, ServerOptions options,
               logging::Logger logger)
    : host_(std::move(host)), port_(port), state_(std::make_shared<State>()) {
  auto& svr = state_->svr;
  svr.set_read_timeout(std::min(options.read_header_timeout, options.read_timeout));
  svr.set_write_timeout(options.write_timeout);
  svr.set_keep_alive_timeout(options.idle_timeout.count());
  // Without it each response waits for the client's delayed ACK (~40 ms on Linux).
  svr.set_tcp_nodelay(true);
  // The library closes a kept-alive connection after 5 requests by default; MCP clients send
  // many calls over one connection and would keep reconnecting.
  svr.set_keep_alive_max_count(options.keep_alive_max_requests);
  const size_t max_threads = options.max_threads;
  svr.new_task_queue = [max_threads] { return new AdmittingPool(max_threads); };
  PeerAdmission::Warn refusal_log = std::move(options.refusal_log);
  if (!refusal_log) refusal_log = [logger](const std::string& line) { logger.Warn().Msg(line); };
  auto admission = std::make_shared<PeerAdmission>(std::move(refusal_log));
  // The library's default also sets SO_REUSEPORT, which would let a second listener share a
  // port that is already served; plain SO_REUSEADDR only survives TIME_WAIT.
  svr.set_socket_options([state = state_.get()](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    state->listen_fd.store(sock);
  });
  // Busy from the parsed headers until the library has written the response (its logger runs
  // last); an event stream stays busy for its whole life.
  std::weak_ptr<State> weak = state_;
  svr.set_pre_routing_handler([weak, admission](const Request& req, Response& res) {
    if (!PeerAdmitted(*admission, req)) {
      RefuseForeignPeer(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->busy_mu);
      state->busy.insert(PeerKey(req.remote_addr, req.remote_port));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_logger([weak](const Request& req, const Response&) {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->busy_mu);
      if (auto it = state->busy.find(PeerKey(req.remote_addr, req.remote_port));
          it != state->busy.end()) {
        state->busy.erase(it);
      }
    }
  });
  svr.set_exception_handler([logger](const Request& req, Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger.Error().Str("method", req.method).Str("path", req.path).Err(what).Msg(
        "HTTP handler failed");
    res.status = 500;
    res.set_content("Internal Server Error\n", "text/plain; charset=utf-8");
  });
  auto rules = std::make_shared<const BodyRules>(
      BodyRules{options.max_body_bytes, std::move(options.streamed_paths)});
  // A client that asks before sending learns at once that its body is too large, and sends none.
  svr.set_expect_100_continue_handler(
      [rules, logger, admission](const Request& req, Response& res) {
        if (!PeerAdmitted(*admission, req)) {
          RefuseForeignPeer(res);
          return 403;
        }
        const size_t limit = rules->LimitFor(req.path);
        if (auto announced = AnnouncedLength(req); announced && *announced > limit) {
          RefuseTooLarge(req, res, limit, logger);
          return 413;
        }
        return 100;
      });
  // One handler for every method the library parses; HEAD goes through the GET route and has
  // its body dropped by the library. Methods with a body take it through their content reader,
  // which the library calls before reading any of it.
  httplib::Server::HandlerWithContentReader with_body = [rules, handler, logger](
                                                            const Request& req, Response& res,
                                                            const httplib::ContentReader& reader) {
    ServeWithBody(*rules, handler, logger, req, res, reader);
  };
  // The library reads no body for these; one announced above the limit is refused all the same.
  Handler without_body = [rules, handler, logger](const Request& req, Response& res) {
    if (auto announced = AnnouncedLength(req); announced && *announced > rules->max) {
      return RefuseTooLarge(req, res, rules->max, logger);
    }
    handler(req, res);
  };
  svr.Get(kAnyPath, without_body);
  svr.Post(kAnyPath, with_body);
  svr.Put(kAnyPath, with_body);
  svr.Patch(kAnyPath, with_body);
  svr.Delete(kAnyPath, with_body);
  svr.Delete(kAnyPath, without_body);  // a DELETE without a body skips the content reader
  svr.Options(kAnyPath, without_body);
}

Server::~Server() {
  if (!listener_.joinable()) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  (void)Shutdown(base::Context::Background());
  listener_.join();
}

void Server::Start(std::function<void(const base::Error&)> on_error) {
  auto& svr = state_->svr;
  errno = 0;
  int bound = -1;
  if (port_.load() == 0) {
    bound = svr.bind_to_any_port(host_);
  } else if (svr.bind_to_port(host_, port_.load())) {
    bound = port_.load();
  }
  if (bound >= 0) {
    // The library listens with a backlog of 5, which drops connections when many clients
    // connect at once; listening again on the bound socket only raises the queue length.
    if (int fd = state_->listen_fd.load(); fd >= 0) ::listen(fd, SOMAXCONN);
  }
  if (bound < 0) {
    int err = errno;
    std::string cause = err != 0 ? std::strerror(err) : "cannot bind";
    // Error texts are lower case, as the rest of the server writes them.
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    if (on_error) on_error(base::Error(fmt::format("listen tcp {}: bind: {}", Address(), cause)));
    std::lock_guard lock(state_->mu);
    state_->done = true;
    return;
  }
  port_.store(bound);
  listener_ = std::thread([state = state_, on_error = std::move(on_error), address = Address()] {
    bool clean = state->svr.listen_after_bind();
    std::lock_guard lock(state->mu);
    state->done = true;
    if (!state->stopping && on_error) {
      on_error(base::Error(fmt::format("http server on {} stopped: {}", address,
                                       clean ? "listener closed" : "accept failed")));
    }
    state->cv.notify_all();
  });
}

base::Status Server::Shutdown(const base::Context::Ptr& ctx) {
  auto& state = *state_;
  std::unique_lock lock(state.mu);
  state.stopping = true;
  if (!listener_.joinable() || state.done) return {};
  // stop() only acts on a running listener; the task may not have begun accepting yet.
  while (!state.svr.is_running() && !state.done) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  if (!state.done && !state.stop_sent) {
    state.stop_sent = true;
    state.svr.stop();
    state.EndIdleConnections(port_.load());
  }
  while (!state.done) {
    if (ctx->Done()) {
      return base::Fail(ctx->Cancelled() ? "context canceled" : "context deadline exceeded");
    }
    state.cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return {};
}

std::string Server::Address() const { return fmt::format("{}:{}", host_, port_.load()); }

}  // namespace velmo::http
