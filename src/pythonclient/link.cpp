#include "pythonclient/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/create_channel_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/socket_owner.h"

namespace velmo::pythonclient {

using namespace std::chrono_literals;

namespace {

constexpr int kMaxMessageBytes = 32 * 1024 * 1024;
constexpr auto kConnectTimeout = 1s;
constexpr auto kFirstRelinkPause = 100ms;
constexpr auto kLongestRelinkPause = 1s;

grpc::ChannelArguments channelArguments(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, address);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // The client repeats attempts itself, by its own rule; gRPC must not repeat any.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  return args;
}

// The numeric address of the other end of a connected socket.
std::string peerOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  }
  return text;
}

// What calls fail with after the program on the port dropped a connection it never answered
// on: a backend that died at once, or a program that is no backend at all.
std::string droppedUnanswered(int port, const std::string& holder) {
  return fmt::format(
      "The program on the backend port {} ({}) closed the connection without answering; nothing "
      "was sent",
      port, holder);
}

}  // namespace

LinkConnection::~LinkConnection() {
  if (watchFd >= 0) ::close(watchFd);
}

BackendLink::BackendLink(std::string address, int port, std::vector<std::string> targets,
                         ExpectedSource expected)
    : address_(std::move(address)),
      port_(port),
      targets_(std::move(targets)),
      expected_(std::move(expected)) {
  state_.cause = kBackendRestarting;
}

BackendLink::~BackendLink() {
  linker_.request_stop();
  wakeup_.Signal();
  if (linker_.joinable()) linker_.join();
}

void BackendLink::Start() {
  relink();
  linker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void BackendLink::Close() {
  closed_.store(true);
  std::lock_guard lock(mu_);
  settled_.notify_all();
}

void BackendLink::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

bool BackendLink::Verified() const {
  std::lock_guard lock(mu_);
  return link_ != nullptr;
}

LinkState BackendLink::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void BackendLink::setState(LinkState state) {
  state_ = std::move(state);
  settled_.notify_all();
}

void BackendLink::MayHaveChanged() {
  std::optional<LinkState> now;
  {
    std::lock_guard lock(mu_);
    ++changes_;
    // Without a connection the last check's outcome stands until the next one, which the
    // wakeup brings at once.
    if (link_ || state_.phase == LinkPhase::Verifying) {
      link_.reset();
      setState(LinkState{LinkPhase::Unverified, kBackendRestarting, std::nullopt,
                         "the backend may have changed", false});
      now = state_;
    }
  }
  if (now) report(*now);
  wakeup_.Signal();
}

std::expected<int, Distrust> BackendLink::connectPrivate(const ExpectedBackend& expected) const {
  // Nobody else can place a socket in, or reach one through, a 0700 folder of ours.
  const std::string folder = expected.socketPath.substr(0, expected.socketPath.rfind('/'));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return NotVerifiedYet(fmt::format("{}: {}", folder, std::strerror(errno)));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != platform::CurrentUser() ||
      (info.st_mode & 0777) != 0700) {
    return std::unexpected(
        Distrust{kBackendRestarting, std::nullopt,
                 fmt::format("{} is not a private folder of this user (0700)", folder)});
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (expected.socketPath.size() >= sizeof address.sun_path) {
    return NotVerifiedYet("socket path too long: " + expected.socketPath);
  }
  std::memcpy(address.sun_path, expected.socketPath.c_str(), expected.socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NotVerifiedYet(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    // Not there yet while the backend starts.
    return NotVerifiedYet(fmt::format("{}: {}", expected.socketPath, std::strerror(error)));
  }
  // The listener must be the started process itself.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.pid != expected.childPid || peer.uid != platform::CurrentUser()) {
    ::close(fd);
    return NotVerifiedYet(fmt::format("the listener on {} is pid {}, not the started backend {}",
                                      expected.socketPath, peer.pid, expected.childPid));
  }
  return fd;
}

std::expected<int, Distrust> BackendLink::connectTcp(const ExpectedBackend& expected) const {
  // Each address of the host is checked: the connection may go to any of them.
  std::vector<std::pair<std::string, std::vector<ino_t>>> before;
  std::optional<Distrust> refusal;
  for (const auto& target : targets_) {
    auto checked = CheckBackendListeners(port_, target, expected);
    if (checked) {
      before.emplace_back(target, std::move(*checked));
    } else if (checked.error().stranger) {
      return std::unexpected(checked.error());
    } else if (!refusal) {
      refusal = checked.error();
    }
  }
  if (before.empty()) {
    Distrust why = refusal ? *refusal : Distrust{kBackendRestarting, std::nullopt, ""};
    // Nothing will come back by itself: say so rather than "restarting".
    if (!expected.givenUp.empty()) why.reason = expected.givenUp;
    return std::unexpected(why);
  }
  auto fd = platform::ConnectTcp(address_, kConnectTimeout);
  if (!fd) return NotVerifiedYet(fd.error().message);
  // The same listening sockets before and after for the address it reached: the connection
  // went to one of them, since while one of them listens nobody else can take that address.
  const std::string peer = peerOf(*fd);
  auto was = std::find_if(before.begin(), before.end(),
                          [&](const auto& entry) { return entry.first == peer; });
  auto after = CheckBackendListeners(port_, peer, expected);
  if (!after || was == before.end() || *after != was->second) {
    ::close(*fd);
    if (!after) return std::unexpected(after.error());
    return NotVerifiedYet(fmt::format("the listeners on port {} changed", port_));
  }
  // Small frames go out at once, as on the connections gRPC makes itself.
  int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return *fd;
}

std::expected<std::shared_ptr<LinkConnection>, Distrust> BackendLink::connect() const {
  const ExpectedBackend expected = expected_ ? expected_() : ExpectedBackend{};
  const bool viaSocket = expected.childPid > 0 && !expected.socketPath.empty();
  auto fd = viaSocket ? connectPrivate(expected) : connectTcp(expected);
  if (!fd) return std::unexpected(fd.error());
  auto link = std::make_shared<LinkConnection>();
  link->privateSocket = viaSocket;
  link->watchFd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
  if (link->watchFd < 0) {
    ::close(*fd);
    return NotVerifiedYet(fmt::format("dup: {}", std::strerror(errno)));
  }
  try {
    // gRPC owns the descriptor from here on, and never dials on its own.
    link->channel =
        grpc::CreateCustomInsecureChannelFromFd(address_, *fd, channelArguments(address_));
  } catch (const std::exception& e) {
    return NotVerifiedYet(e.what());
  }
  if (!link->channel) return NotVerifiedYet("no channel");
  link->stub = velmo::v1::RagService::NewStub(link->channel);
  return link;
}

bool BackendLink::relink() {
  uint64_t seen;
  {
    std::lock_guard lock(mu_);
    seen = changes_;
    if (!link_ && state_.phase != LinkPhase::Verifying) {
      // Calls that come now wait for this check instead of failing with the last one's cause.
      LinkState verifying = state_;
      verifying.phase = LinkPhase::Verifying;
      setState(std::move(verifying));
    }
  }
  auto made = connect();
  LinkState now;
  {
    std::lock_guard lock(mu_);
    // A change meanwhile may have made the check stale; the wakeup it sent brings a new one.
    if (changes_ != seen) return false;
    if (made) {
      link_ = *made;
      setState(LinkState{LinkPhase::Verified, "", std::nullopt, "", false});
    } else {
      setState(LinkState{LinkPhase::Refused, made.error().reason, made.error().stranger,
                         made.error().detail, false});
    }
    now = state_;
  }
  report(now);
  return made.has_value();
}

void BackendLink::drop(const std::shared_ptr<LinkConnection>& link, bool hungUp, bool wakeLinker) {
  LinkState now;
  {
    std::lock_guard lock(mu_);
    if (link_ != link) return;
    link_.reset();
    // Closed before it was ever asked anything: the program on the port drops connections by
    // itself. One that dropped a call may be a backend that died with it, and the started
    // backend's own socket is never held by anyone else.
    if (hungUp && !link->privateSocket && !link->answered.load() && !link->sent.load()) {
      const std::string holder = DescribePortHolder(port_, targets_.front());
      setState(LinkState{LinkPhase::Refused, droppedUnanswered(port_, holder), std::nullopt,
                         "the connection was closed before any answer", false});
    } else {
      setState(LinkState{
          LinkPhase::Unverified, kBackendRestarting, std::nullopt,
          hungUp ? "the backend closed the connection" : "the backend may have changed", false});
    }
    now = state_;
  }
  report(now);
  if (wakeLinker) wakeup_.Signal();
}

bool BackendLink::Hand(const std::shared_ptr<LinkConnection>& link) {
  if (platform::HasHungUp(link->watchFd)) {
    drop(link, true, true);
    return false;
  }
  link->sent.store(true);
  return true;
}

void BackendLink::Answered(const std::shared_ptr<LinkConnection>& link) {
  if (link->answered.exchange(true)) return;
  LinkState now;
  {
    std::lock_guard lock(mu_);
    if (link_ != link) return;
    state_.answered = true;
    now = state_;
  }
  report(now);
}

void BackendLink::report(const LinkState& state) {
  // Verifying, and verified before any answer, are passing moments, not news.
  if (state.phase == LinkPhase::Verifying ||
      (state.phase == LinkPhase::Verified && !state.answered)) {
    return;
  }
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Unverified and refused for the same cause read the same to anyone outside.
    if (reported_ &&
        (reported_->phase == LinkPhase::Verified) == (state.phase == LinkPhase::Verified) &&
        reported_->cause == state.cause) {
      return;
    }
    reported_ = state;
    handler = handler_;
  }
  if (handler) handler(state);
}

void BackendLink::run(const std::stop_token& stop) {
  auto pause = std::chrono::milliseconds(kFirstRelinkPause);
  while (!stop.stop_requested()) {
    std::shared_ptr<LinkConnection> link;
    {
      std::lock_guard lock(mu_);
      link = link_;
    }
    if (link) {
      const bool hungUp = platform::WaitForHangUp(link->watchFd, wakeup_, -1ms);
      if (hungUp) drop(link, true, false);
      if (link->answered.load()) {
        pause = kFirstRelinkPause;
      } else if (hungUp) {
        // Dropped without an answer: the same program is not asked again at once.
        platform::WaitForHangUp(-1, wakeup_, pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(kLongestRelinkPause));
      }
      continue;
    }
    if (relink()) continue;
    platform::WaitForHangUp(-1, wakeup_, pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(kLongestRelinkPause));
  }
}

std::expected<std::shared_ptr<LinkConnection>, grpc::Status> BackendLink::Await(
    const base::Context::Ptr& scope, std::chrono::steady_clock::time_point deadline) {
  // The caller's cancellation wakes the wait.
  uint64_t hook = scope->OnDone([this] {
    std::lock_guard lock(mu_);
    settled_.notify_all();
  });
  std::expected<std::shared_ptr<LinkConnection>, grpc::Status> result;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_.load()) {
        result = std::unexpected(
            grpc::Status(grpc::CANCELLED, "grpc: the client connection is closing"));
        break;
      }
      if (scope->Cancelled()) {
        result = std::unexpected(grpc::Status(grpc::CANCELLED, "context canceled"));
        break;
      }
      if (link_) {
        result = link_;
        break;
      }
      if (state_.phase == LinkPhase::Refused) {
        result = std::unexpected(grpc::Status(grpc::UNAVAILABLE, state_.cause));
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        result = std::unexpected(
            grpc::Status(grpc::DEADLINE_EXCEEDED,
                         fmt::format("context deadline exceeded while the backend link was {}: {}",
                                     PhaseName(state_.phase), state_.cause)));
        break;
      }
      settled_.wait_until(lock, deadline);
    }
  }
  if (hook) scope->RemoveOnDone(hook);
  return result;
}

}  // namespace velmo::pythonclient
