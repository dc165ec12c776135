#include "pythonclient/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/create_channel_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

#include "pythonclient/repeat_rule.h"
#include "pythonclient/valid_names.h"

namespace velmo::pythonclient {

namespace v1 = velmo::v1;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

namespace {
constexpr int kMaxMessageBytes = 32 * 1024 * 1024;

const char* codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::OK:
      return "OK";
    case grpc::CANCELLED:
      return "Canceled";
    case grpc::UNKNOWN:
      return "Unknown";
    case grpc::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::NOT_FOUND:
      return "NotFound";
    case grpc::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::ABORTED:
      return "Aborted";
    case grpc::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::INTERNAL:
      return "Internal";
    case grpc::UNAVAILABLE:
      return "Unavailable";
    case grpc::DATA_LOSS:
      return "DataLoss";
    case grpc::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Code";
  }
}
}  // namespace

std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", codeName(status.error_code()),
                     status.error_message());
}

struct Client::Connection {
  std::unique_ptr<v1::RagService::Stub> stub;  // holds the channel
  std::shared_ptr<grpc::Channel> channel;
  int watchFd = -1;  // a second descriptor of the connection, to see the backend hang up
  std::atomic<bool> sent{false};      // a call has been handed to it
  std::atomic<bool> answered{false};  // a call over it has had a reply
  ~Connection() {
    if (watchFd >= 0) ::close(watchFd);
  }
};

namespace {

constexpr auto kConnectTimeout = 1s;
constexpr auto kFirstRelinkPause = 100ms;
constexpr auto kLongestRelinkPause = 1s;
// The retry of UNAVAILABLE: three attempts in all, pauses drawn up to 0.5 s, doubling, at most 5 s.
constexpr int kMaxAttempts = 3;
constexpr auto kInitialBackoff = 500ms;
constexpr auto kMaxBackoff = 5s;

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

std::chrono::milliseconds jittered(std::chrono::milliseconds limit) {
  thread_local std::minstd_rand random{std::random_device{}()};
  return std::chrono::milliseconds(
      std::uniform_int_distribution<int64_t>(0, limit.count())(random));
}

std::string hostOf(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

int portOf(const std::string& address) {
  int port = 0;
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  auto digits = std::string_view(address).substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() ? port : 0;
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

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context::Ptr& /*ctx*/,
                                                   const std::string& address, nanoseconds timeout,
                                                   ExpectedSource expected) {
  if (address.empty()) return base::Fail("dial backend: empty address");
  const int port = portOf(address);
  if (port <= 0 || port > 65535)
    return base::Fail(fmt::format("dial backend {}: no port", address));
  auto targets = LocalBackendAddresses(hostOf(address));
  if (!targets) return std::unexpected(targets.error());
  std::unique_ptr<Client> client(
      new Client(address, port, std::move(*targets), timeout, std::move(expected)));
  // A backend that listens already is usable from the first call on.
  client->relink();
  client->linker_ = std::jthread([c = client.get()](std::stop_token stop) { c->runLinker(stop); });
  return client;
}

Client::Client(std::string address, int port, std::vector<std::string> targets, nanoseconds timeout,
               ExpectedSource expected)
    : address_(std::move(address)),
      port_(port),
      targets_(std::move(targets)),
      timeout_(timeout),
      expected_(std::move(expected)) {
  state_.cause = kBackendRestarting;
  reads_ = std::make_unique<ReadWatch>(
      [this](const base::Context::Ptr& scope) {
        using Result = ReadWatch::ProbeResult;
        if (!Verified()) return Result::Unknown;
        auto reply = HealthCheck(scope, v1::EmptyRequest());
        if (reply) return Result::Answered;
        // Sent over a verified connection, and nothing came back in time.
        return reply.error().error_code() == grpc::DEADLINE_EXCEEDED && !scope->Cancelled() &&
                       Verified()
                   ? Result::NoAnswer
                   : Result::Unknown;
      },
      ReadWatch::Settings{});
}

Client::~Client() {
  linker_.request_stop();
  wakeup_.Signal();
  if (linker_.joinable()) linker_.join();
}

base::Status Client::Close() {
  closed_.store(true);
  std::lock_guard lock(mu_);
  settled_.notify_all();
  return {};
}

void Client::SetLinkHandler(LinkHandler handler) {
  std::lock_guard lock(mu_);
  linkHandler_ = std::move(handler);
}

bool Client::Verified() const {
  std::lock_guard lock(mu_);
  return link_ != nullptr;
}

LinkState Client::Link() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Client::setState(LinkState state) {
  state_ = std::move(state);
  settled_.notify_all();
}

void Client::BackendMayHaveChanged() {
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

std::expected<std::shared_ptr<Client::Connection>, Distrust> Client::connect() const {
  const ExpectedBackend expected = expected_ ? expected_() : ExpectedBackend{};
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
  auto link = std::make_shared<Connection>();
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
  link->stub = v1::RagService::NewStub(link->channel);
  return link;
}

bool Client::relink() {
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

void Client::dropLink(const std::shared_ptr<Connection>& link, bool hungUp, bool wakeLinker) {
  LinkState now;
  {
    std::lock_guard lock(mu_);
    if (link_ != link) return;
    link_.reset();
    // Closed before it was ever asked anything: the program there drops connections by
    // itself. One that dropped a call may be a backend that died with it.
    if (hungUp && !link->answered.load() && !link->sent.load()) {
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

void Client::noteAnswered(const std::shared_ptr<Connection>& link) {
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

void Client::report(const LinkState& state) {
  // Verifying, and verified before any answer, are passing moments, not news.
  if (state.phase == LinkPhase::Verifying ||
      (state.phase == LinkPhase::Verified && !state.answered)) {
    return;
  }
  LinkHandler handler;
  {
    std::lock_guard lock(mu_);
    // Unverified and refused for the same cause read the same to anyone outside.
    if (reported_ &&
        (reported_->phase == LinkPhase::Verified) == (state.phase == LinkPhase::Verified) &&
        reported_->cause == state.cause) {
      return;
    }
    reported_ = state;
    handler = linkHandler_;
  }
  if (handler) handler(state);
}

void Client::runLinker(const std::stop_token& stop) {
  auto pause = std::chrono::milliseconds(kFirstRelinkPause);
  while (!stop.stop_requested()) {
    std::shared_ptr<Connection> link;
    {
      std::lock_guard lock(mu_);
      link = link_;
    }
    if (link) {
      const bool hungUp = platform::WaitForHangUp(link->watchFd, wakeup_, -1ms);
      if (hungUp) dropLink(link, true, false);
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

std::expected<std::shared_ptr<Client::Connection>, grpc::Status> Client::awaitLink(
    const base::Context::Ptr& scope, std::chrono::steady_clock::time_point deadline) {
  // The caller's cancellation wakes the wait.
  uint64_t hook = scope->OnDone([this] {
    std::lock_guard lock(mu_);
    settled_.notify_all();
  });
  std::expected<std::shared_ptr<Connection>, grpc::Status> result;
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

template <class Req, class Fn>
Client::Reply Client::invoke(const base::Context::Ptr& ctx, std::string_view name,
                             nanoseconds timeout, const Req& req, Fn method) {
  if (closed_.load()) {
    return std::unexpected(grpc::Status(grpc::CANCELLED, "grpc: the client connection is closing"));
  }
  const base::Context::Ptr& scope = ctx ? ctx : base::Context::Background();
  if (scope->Cancelled()) {
    return std::unexpected(grpc::Status(grpc::CANCELLED, "context canceled"));
  }
  // The call's deadline: the earlier of now + timeout and the caller's own deadline. gRPC wants
  // a system-clock deadline; the caller's is on the steady clock.
  auto sysNow = std::chrono::system_clock::now();
  auto steadyNow = base::Context::Clock::now();
  auto deadline = sysNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  auto steadyDeadline =
      steadyNow + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  if (auto own = scope->Deadline()) {
    auto fromOwn =
        sysNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(*own - steadyNow);
    deadline = std::min(deadline, fromOwn);
    steadyDeadline = std::min(steadyDeadline, *own);
  }
  // An expired scope fails at once, the way an already-done context does, without touching the
  // wire: a deadline of "now" would otherwise race the call.
  if (deadline <= sysNow) {
    return std::unexpected(grpc::Status(grpc::DEADLINE_EXCEEDED, "context deadline exceeded"));
  }
  std::optional<Req> repaired;
  if (!HasValidText(req)) {
    repaired = req;
    MakeTextValid(&*repaired);
  }
  const Req& sent = repaired ? *repaired : req;

  std::chrono::milliseconds backoff = kInitialBackoff;
  for (int attempt = 1;; ++attempt) {
    // Each attempt goes over the connection verified at that moment, or nowhere.
    auto link = awaitLink(scope, steadyDeadline);
    if (!link) return std::unexpected(link.error());
    // A connection known to be gone takes no call: the attempt has not left, and waits for the
    // next verified connection.
    if (platform::HasHungUp((*link)->watchFd)) {
      dropLink(*link, true, true);
      --attempt;
      continue;
    }
    // Shared with the cancellation hook, which may still be running on another thread when the
    // call returns.
    auto call = std::make_shared<grpc::ClientContext>();
    call->set_deadline(deadline);
    (*link)->sent.store(true);
    std::weak_ptr<grpc::ClientContext> weak = call;
    uint64_t hook = scope->OnDone([weak] {
      if (auto c = weak.lock()) c->TryCancel();
    });
    std::optional<ReadWatch::Ticket> watched;
    if (name != "HealthCheck" && FindStoreChange(name) == nullptr) watched.emplace(*reads_, weak);
    v1::ToolResponse reply;
    grpc::Status status = ((*(*link)->stub).*method)(call.get(), sent, &reply);
    if (hook) scope->RemoveOnDone(hook);
    if (status.ok()) {
      reads_->Answered();
      noteAnswered(*link);
      return reply;
    }
    if (watched) {
      if (auto cut = watched->Verdict()) return std::unexpected(std::move(*cut));
    }
    if (status.error_code() != grpc::UNAVAILABLE) return std::unexpected(std::move(status));
    // Handed to a live connection: it may have reached the backend.
    if (!MayRepeat(name, AttemptEnd::MayHaveArrived)) {
      return std::unexpected(OutcomeUnknown(*FindStoreChange(name), status));
    }
    if (attempt >= kMaxAttempts) return std::unexpected(std::move(status));
    auto pause = jittered(backoff);
    if (std::chrono::system_clock::now() + pause >= deadline || scope->WaitFor(pause)) {
      return std::unexpected(std::move(status));
    }
    backoff = std::min(backoff * 2, std::chrono::milliseconds(kMaxBackoff));
  }
}

Client::Reply Client::HealthCheck(const base::Context::Ptr& ctx, const v1::EmptyRequest& req) {
  return invoke(ctx, "HealthCheck", timeout_, req, &v1::RagService::Stub::HealthCheck);
}
Client::Reply Client::SearchApiDocs(const base::Context::Ptr& ctx,
                                    const v1::SearchApiDocsRequest& req) {
  return invoke(ctx, "SearchApiDocs", timeout_, req, &v1::RagService::Stub::SearchApiDocs);
}
Client::Reply Client::GetClassInfo(const base::Context::Ptr& ctx,
                                   const v1::GetClassInfoRequest& req) {
  return invoke(ctx, "GetClassInfo", timeout_, req, &v1::RagService::Stub::GetClassInfo);
}
Client::Reply Client::GetClassHierarchy(const base::Context::Ptr& ctx,
                                        const v1::GetClassHierarchyRequest& req) {
  return invoke(ctx, "GetClassHierarchy", timeout_, req, &v1::RagService::Stub::GetClassHierarchy);
}
Client::Reply Client::GetFunctionDetails(const base::Context::Ptr& ctx,
                                         const v1::GetFunctionDetailsRequest& req) {
  return invoke(ctx, "GetFunctionDetails", timeout_, req,
                &v1::RagService::Stub::GetFunctionDetails);
}
Client::Reply Client::ExploreGraphStats(const base::Context::Ptr& ctx) {
  return invoke(ctx, "ExploreGraphStats", timeout_, v1::EmptyRequest(),
                &v1::RagService::Stub::ExploreGraphStats);
}
Client::Reply Client::SearchDocuments(const base::Context::Ptr& ctx,
                                      const v1::SearchDocumentsRequest& req) {
  return invoke(ctx, "SearchDocuments", timeout_, req, &v1::RagService::Stub::SearchDocuments);
}
Client::Reply Client::SearchCode(const base::Context::Ptr& ctx, const v1::SearchCodeRequest& req) {
  return invoke(ctx, "SearchCode", timeout_, req, &v1::RagService::Stub::SearchCode);
}
Client::Reply Client::IngestDocumentsDirectory(const base::Context::Ptr& ctx,
                                               const v1::IngestDocumentsDirectoryRequest& req,
                                               nanoseconds timeout) {
  return invoke(ctx, "IngestDocumentsDirectory", timeout, req,
                &v1::RagService::Stub::IngestDocumentsDirectory);
}
Client::Reply Client::GetDocumentCollectionInfo(const base::Context::Ptr& ctx) {
  return invoke(ctx, "GetDocumentCollectionInfo", timeout_, v1::EmptyRequest(),
                &v1::RagService::Stub::GetDocumentCollectionInfo);
}
Client::Reply Client::ListDocumentSources(const base::Context::Ptr& ctx,
                                          const v1::ListDocumentSourcesRequest& req) {
  return invoke(ctx, "ListDocumentSources", timeout_, req,
                &v1::RagService::Stub::ListDocumentSources);
}
Client::Reply Client::GetSupportedFormats(const base::Context::Ptr& ctx) {
  return invoke(ctx, "GetSupportedFormats", timeout_, v1::EmptyRequest(),
                &v1::RagService::Stub::GetSupportedFormats);
}
Client::Reply Client::IngestFile(const base::Context::Ptr& ctx, const v1::IngestFileRequest& req,
                                 nanoseconds timeout) {
  return invoke(ctx, "IngestFile", timeout, req, &v1::RagService::Stub::IngestFile);
}
Client::Reply Client::DeleteSource(const base::Context::Ptr& ctx,
                                   const v1::DeleteSourceRequest& req) {
  return invoke(ctx, "DeleteSource", timeout_, req, &v1::RagService::Stub::DeleteSource);
}
Client::Reply Client::ListDocuments(const base::Context::Ptr& ctx,
                                    const v1::ListDocumentsRequest& req) {
  return invoke(ctx, "ListDocuments", timeout_, req, &v1::RagService::Stub::ListDocuments);
}
Client::Reply Client::DeleteDocument(const base::Context::Ptr& ctx,
                                     const v1::DeleteDocumentRequest& req) {
  return invoke(ctx, "DeleteDocument", timeout_, req, &v1::RagService::Stub::DeleteDocument);
}
Client::Reply Client::CreateBackup(const base::Context::Ptr& ctx,
                                   const v1::CreateBackupRequest& req, nanoseconds timeout) {
  return invoke(ctx, "CreateBackup", timeout, req, &v1::RagService::Stub::CreateBackup);
}
Client::Reply Client::RestoreBackup(const base::Context::Ptr& ctx,
                                    const v1::RestoreBackupRequest& req, nanoseconds timeout) {
  return invoke(ctx, "RestoreBackup", timeout, req, &v1::RagService::Stub::RestoreBackup);
}
Client::Reply Client::ListBackups(const base::Context::Ptr& ctx,
                                  const v1::ListBackupsRequest& req) {
  return invoke(ctx, "ListBackups", timeout_, req, &v1::RagService::Stub::ListBackups);
}

}  // namespace velmo::pythonclient
