#include "http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "http/connection_pool.h"

namespace velmo::http {

namespace {

// Any path, even one holding a decoded line break.
constexpr const char* kAnyPath = R"([\s\S]*)";

}  // namespace

struct Server::State {
  httplib::Server svr;
  std::mutex mu;  // guards done, stopping, stop_sent
  std::condition_variable cv;
  bool done = false;
  bool stopping = false;
  bool stop_sent = false;  // the library's stop() must run once only
};

Server::Server(std::string host, int port, Handler handler, ServerOptions options,
               logging::Logger logger)
    : host_(std::move(host)), port_(port), state_(std::make_shared<State>()) {
  auto& svr = state_->svr;
  svr.set_read_timeout(std::min(options.read_header_timeout, options.read_timeout));
  svr.set_write_timeout(options.write_timeout);
  svr.set_keep_alive_timeout(options.idle_timeout.count());
  const size_t max_threads = options.max_threads;
  svr.new_task_queue = [max_threads] { return new ConnectionPool(max_threads); };
  // The library's default also sets SO_REUSEPORT, which would let a second listener share a
  // port that is already served; plain SO_REUSEADDR only survives TIME_WAIT.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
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
  // One handler for every method the library parses; HEAD goes through the GET route and has
  // its body dropped by the library.
  svr.Get(kAnyPath, handler);
  svr.Post(kAnyPath, handler);
  svr.Put(kAnyPath, handler);
  svr.Patch(kAnyPath, handler);
  svr.Delete(kAnyPath, handler);
  svr.Options(kAnyPath, handler);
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
  if (bound < 0) {
    int err = errno;
    std::string cause = err != 0 ? std::strerror(err) : "cannot bind";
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
