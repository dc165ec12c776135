// What the parts of one HTTP server share: the listener's side (server.cpp: accepting, the
// owner check, refusals, Start and Shutdown) and each connection's (connection.cpp). Internal to
// src/http. `Shared::mu` guards the members declared below it; the rest are set before the I/O
// threads start or are atomic, as each says.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "http/handler.h"
#include "http/late_calls.h"
#include "http/owner_gate.h"
#include "http/peer_admission.h"
#include "http/server.h"
#include "http/worker_pool.h"
#include "logging/logger.h"
#include "platform/socket_owner.h"

namespace velmo::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How long a connection refused before its request was read stays open to take the rest of it,
// so that the client reads the refusal instead of a reset.
inline constexpr auto kLingerTime = std::chrono::seconds(1);
// Accepted sockets waiting for their owner's check at most, before the listener pauses.
inline constexpr size_t kGateCapacity = 256;

inline constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// A reply the server makes itself: refusals before or instead of a handler.
struct Canned {
  int status;
  std::string text;
};

// The whole reply, ending the connection.
std::string CannedReply(const Canned& c);

struct BodyRules {
  size_t max;
  std::map<std::string, size_t, std::less<>> streamed;

  [[nodiscard]] size_t LimitFor(std::string_view path) const {
    auto it = streamed.find(path);
    return it == streamed.end() ? max : it->second;
  }
};

// Both ends of an accepted socket, as text.
struct Ends {
  platform::TcpEndpoint remote, local;
};

class Connection;

// What every connection of one server shares.
struct Shared {
  Shared(Handler h, ServerOptions o, logging::Logger l)
      : handler(std::move(h)),
        logger(std::move(l)),
        rules{o.max_body_bytes, std::move(o.streamed_paths)},
        options(std::move(o)),
        workers(options.max_threads),
        admission(std::make_shared<PeerAdmission>(RefusalLog(options, logger))),
        gate(kGateCapacity, [this] { ResumeAccepting(); }),
        loops(MakeLoops(IoThreads(options))),
        ioc(*loops.front()),
        acceptor(ioc) {}

  // One event loop per I/O thread, each run by its thread alone: a socket's events are handled
  // on the thread that waited for them, without a hand-over between threads.
  static std::vector<std::unique_ptr<asio::io_context>> MakeLoops(int n) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    return loops;
  }
  // The loop for the next accepted connection.
  asio::io_context& NextLoop() { return *loops[next_loop++ % loops.size()]; }

  static PeerAdmission::Warn RefusalLog(const ServerOptions& o, const logging::Logger& logger) {
    if (o.refusal_log) return o.refusal_log;
    return [logger](const std::string& line) { logger.Warn().Msg(line); };
  }

  static int IoThreads(const ServerOptions& o) {
    // A few threads carry every socket; more would only contend for the handlers' work.
    if (o.io_threads > 0) return static_cast<int>(o.io_threads);
    return static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 4));
  }

  const Handler handler;
  const logging::Logger logger;
  const BodyRules rules;
  const ServerOptions options;
  WorkerPool workers;
  const std::shared_ptr<PeerAdmission> admission;
  // Accepted sockets wait here for the owner check; only admitted ones count as connections.
  OwnerGate gate;
  std::atomic<size_t> lingering{0};  // refusals that wait a moment before closing
  std::weak_ptr<Shared> weak_self;   // set by Start, for the gate's call to resume accepting
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::atomic<size_t> next_loop{0};
  asio::io_context& ioc;   // the first loop: the listener's
  tcp::acceptor acceptor;  // used on the I/O threads only, after Start
  std::vector<std::thread> io_threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  bool accept_pending = false;  // the first loop's: an accept waits on the acceptor

  // Arms the watch of a request that runs longer than a moment (see Connection::Watch).
  LateCalls late{std::chrono::milliseconds(20)};

  // Set once, under `mu`, by Shutdown; read on every request without it.
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::unordered_set<class Connection*> connections;
  bool started = false;
  bool listener_done = false;
  bool joined = false;
  std::string address;
  std::function<void(const base::Error&)> on_error;

  void Accept(const std::shared_ptr<Shared>& self);
  void ResumeAccepting();
  void Admit(const std::shared_ptr<Shared>& self, tcp::socket socket);
  void Refuse(tcp::socket socket, Canned reply);
  static void RefuseNow(tcp::socket socket, Canned reply);
};

}  // namespace velmo::http::detail
