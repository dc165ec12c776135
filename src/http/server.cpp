#include "http/server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <cctype>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "http/connection.h"
#include "http/owner_gate.h"
#include "http/peer_admission.h"

namespace velmo::http {

namespace detail {

namespace beast = boost::beast;

namespace {

// Refused sockets lingering at most; beyond, a refusal is sent and its socket closed at once.
constexpr size_t kMaxLingering = 512;

std::string AddressText(const asio::ip::address& a) {
  // An IPv4 peer of a dual-stack listener reads as plain IPv4.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

Ends EndsOf(const tcp::socket& socket) {
  Ends ends;
  ends.remote.port = ends.local.port = -1;
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (!ec) ends.remote = {AddressText(remote.address()), remote.port()};
  const auto local = socket.local_endpoint(ec);
  if (!ec) ends.local = {AddressText(local.address()), local.port()};
  return ends;
}

}  // namespace

void Shared::Accept(const std::shared_ptr<Shared>& self) {
  accept_pending = true;
  acceptor.async_accept(asio::make_strand(NextLoop()), [self](beast::error_code ec,
                                                              tcp::socket socket) {
    self->accept_pending = false;
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) {
      std::lock_guard lock(self->mu);
      self->listener_done = true;
      if (!self->stopping && self->on_error) {
        self->on_error(
            base::Error(fmt::format("http server on {} stopped: listener closed", self->address)));
      }
      self->cv.notify_all();
      return;
    }
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: try again shortly.
      self->logger.Warn().Err(ec.message()).Msg("HTTP accept failed");
      auto timer = std::make_shared<asio::steady_timer>(self->ioc, std::chrono::milliseconds(50));
      timer->async_wait([self, timer](beast::error_code) { self->Accept(self); });
      return;
    }
    // Counted only once its owner is known: another user's connections never take a slot.
    auto accepted = std::make_shared<tcp::socket>(std::move(socket));
    const auto offered =
        self->gate.Offer([self, accepted] { self->Admit(self, std::move(*accepted)); });
    // A full line accepts again when the gate has room (ResumeAccepting).
    if (offered != OwnerGate::Offered::kTakenNowFull) self->Accept(self);
  });
}

void Shared::ResumeAccepting() {
  auto self = weak_self.lock();
  if (!self) return;
  asio::post(ioc, [self] {
    if (!self->accept_pending) self->Accept(self);
  });
}

// On the gate's thread: one owner lookup, then a connection of the server's user is made and
// counted, anyone else's refused at once.
void Shared::Admit(const std::shared_ptr<Shared>& self, tcp::socket socket) {
  const Ends ends = EndsOf(socket);
  if (!admission->Admit(ends.remote, ends.local)) {
    // At once and without lingering: a flood of them must cost as little as possible.
    return RefuseNow(std::move(socket), {403, kForeignPeerText});
  }
  size_t open;
  {
    std::lock_guard lock(mu);
    open = connections.size();
  }
  // Only this thread adds connections, so the count cannot grow past the check.
  if (open >= options.max_connections) {
    return Refuse(std::move(socket), {503, "Service Unavailable: too many open connections\n"});
  }
  OpenConnection(self, std::move(socket), ends);
}

// The reply fits an empty socket's buffer whole. What the client sent already is taken, so the
// close ends the connection without a reset; a request that comes later meets one, but the
// reply stays readable before it.
void Shared::RefuseNow(tcp::socket socket, Canned reply) {
  const std::string text = CannedReply(reply);
  const int fd = socket.native_handle();
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  beast::error_code ignored;
  socket.close(ignored);
}

// Sends the reply, then takes what the client still sends for a moment so that it reads the
// reply instead of a reset. Beyond kMaxLingering such sockets the reply is sent and the socket
// closed at once: a flood of refused clients must not hold descriptors.
void Shared::Refuse(tcp::socket socket, Canned reply) {
  if (lingering.fetch_add(1) >= kMaxLingering) {
    --lingering;
    return RefuseNow(std::move(socket), std::move(reply));
  }
  const auto executor = socket.get_executor();
  struct Refusal {
    Refusal(tcp::socket s, std::string t, std::atomic<size_t>& count)
        : socket(std::move(s)),
          text(std::move(t)),
          timer(socket.get_executor()),
          lingering(count) {}
    ~Refusal() { --lingering; }
    tcp::socket socket;
    std::string text;
    char sink[4096];
    asio::steady_timer timer;
    std::atomic<size_t>& lingering;
  };
  auto r = std::make_shared<Refusal>(std::move(socket), CannedReply(reply), lingering);
  asio::async_write(r->socket, asio::buffer(r->text), [r](beast::error_code ec, size_t) {
    if (ec) return;
    r->socket.shutdown(tcp::socket::shutdown_send, ec);
    r->timer.expires_after(kLingerTime);
    r->timer.async_wait([r](beast::error_code) {
      beast::error_code ignored;
      r->socket.close(ignored);
    });
    r->socket.async_read_some(asio::buffer(r->sink),
                              [r](beast::error_code, size_t) { r->timer.cancel(); });
  });
}

}  // namespace detail

struct Server::State : detail::Shared {
  using Shared::Shared;
};

using detail::Connection;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

Server::Server(std::string host, int port, Handler handler, ServerOptions options,
               logging::Logger logger)
    : host_(std::move(host)),
      port_(port),
      state_(std::make_shared<State>(std::move(handler), std::move(options), std::move(logger))) {}

Server::~Server() { (void)Shutdown(base::Context::Background()); }

void Server::Start(std::function<void(const base::Error&)> on_error) {
  // A client that leaves while a file reply goes out makes sendfile raise SIGPIPE, which no flag
  // turns off as MSG_NOSIGNAL does for the other sends: left at its default it would end the
  // program. Children get the default back when they start.
  struct sigaction pipe {};
  if (::sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_DFL) {
    std::signal(SIGPIPE, SIG_IGN);
  }
  auto& s = *state_;
  beast::error_code ec;
  tcp::endpoint endpoint;
  auto address = asio::ip::make_address(host_, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port_.load()));
  } else {
    tcp::resolver resolver(s.ioc);
    auto found = resolver.resolve(host_, std::to_string(port_.load()), ec);
    if (!ec && !found.empty()) endpoint = found.begin()->endpoint();
  }
  if (!ec) s.acceptor.open(endpoint.protocol(), ec);
  // Plain SO_REUSEADDR only survives TIME_WAIT; it never lets a second listener share the port.
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(SOMAXCONN, ec);
  if (ec) {
    std::string cause = ec.category() == asio::error::get_system_category()
                            ? std::strerror(ec.value())
                            : ec.message();
    // Error texts are lower case, as the rest of the server writes them.
    if (!cause.empty()) {
      cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    }
    if (on_error) on_error(base::Error(fmt::format("listen tcp {}: bind: {}", Address(), cause)));
    beast::error_code ignored;
    s.acceptor.close(ignored);
    std::lock_guard lock(s.mu);
    s.listener_done = true;
    return;
  }
  port_.store(s.acceptor.local_endpoint().port());
  {
    std::lock_guard lock(s.mu);
    s.started = true;
    s.address = Address();
    s.on_error = std::move(on_error);
  }
  for (auto& loop : s.loops) s.work.push_back(asio::make_work_guard(*loop));
  s.weak_self = state_;
  s.Accept(state_);
  for (auto& loop : s.loops) {
    s.io_threads.emplace_back([state = state_, loop = loop.get()] { loop->run(); });
  }
}

base::Status Server::Shutdown(const base::Context::Ptr& ctx) {
  auto& s = *state_;
  std::vector<std::shared_ptr<Connection>> open;
  bool first;
  {
    std::unique_lock lock(s.mu);
    first = !s.stopping;
    s.stopping = true;
    if (!s.started) return {};
    if (first) {
      asio::post(s.ioc, [state = state_] {
        beast::error_code ignored;
        state->acceptor.close(ignored);
        // A listener paused for a full gate has no accept to end with the close.
        if (!state->accept_pending) {
          std::lock_guard lock(state->mu);
          state->listener_done = true;
          state->cv.notify_all();
        }
      });
    }
  }
  if (first) {
    // Sockets still waiting for their owner's check are dropped; one being checked has become a
    // connection (or a refusal) once this returns.
    s.gate.Stop();
    std::unique_lock lock(s.mu);
    for (Connection* c : s.connections) {
      if (auto held = detail::HoldConnection(c)) open.push_back(std::move(held));
    }
  }
  for (auto& c : open) detail::CloseIfWaiting(c);
  open.clear();
  {
    std::unique_lock lock(s.mu);
    while (!s.listener_done || !s.connections.empty()) {
      if (ctx->Done()) {
        return base::Fail(ctx->Cancelled() ? "context canceled" : "context deadline exceeded");
      }
      s.cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (s.joined) return {};
    s.joined = true;
  }
  s.late.Stop();
  s.work.clear();
  for (auto& loop : s.loops) loop->stop();
  for (auto& t : s.io_threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  s.workers.shutdown();
  return {};
}

std::string Server::Address() const { return fmt::format("{}:{}", host_, port_.load()); }

}  // namespace velmo::http
