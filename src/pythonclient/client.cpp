#include "pythonclient/client.h"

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

struct Client::Link {
  std::unique_ptr<v1::RagService::Stub> stub;  // holds the channel
  int watchFd = -1;  // a second descriptor of the connection, to see the backend hang up
  ~Link() {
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
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  return args;
}

std::chrono::milliseconds jittered(std::chrono::milliseconds limit) {
  thread_local std::minstd_rand random{std::random_device{}()};
  return std::chrono::milliseconds(
      std::uniform_int_distribution<int64_t>(0, limit.count())(random));
}

int portOf(const std::string& address) {
  int port = 0;
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  auto digits = std::string_view(address).substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() ? port : 0;
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context::Ptr& /*ctx*/,
                                                   const std::string& address, nanoseconds timeout,
                                                   ExpectedSource expected) {
  if (address.empty()) return base::Fail("dial backend: empty address");
  const int port = portOf(address);
  if (port <= 0 || port > 65535)
    return base::Fail(fmt::format("dial backend {}: no port", address));
  std::unique_ptr<Client> client(new Client(address, port, timeout, std::move(expected)));
  // A backend that listens already is usable from the first call on.
  client->relink();
  client->linker_ = std::jthread([c = client.get()](std::stop_token stop) { c->runLinker(stop); });
  return client;
}

Client::Client(std::string address, int port, nanoseconds timeout, ExpectedSource expected)
    : address_(std::move(address)),
      port_(port),
      timeout_(timeout),
      expected_(std::move(expected)) {}

Client::~Client() {
  linker_.request_stop();
  wakeup_.Signal();
  if (linker_.joinable()) linker_.join();
}

base::Status Client::Close() {
  closed_.store(true);
  return {};
}

void Client::SetTrustHandler(TrustHandler handler) {
  std::lock_guard lock(mu_);
  trustHandler_ = std::move(handler);
}

bool Client::Verified() const {
  std::lock_guard lock(mu_);
  return link_ != nullptr;
}

void Client::BackendMayHaveChanged() {
  {
    std::lock_guard lock(mu_);
    ++changes_;
    if (link_) {
      link_.reset();
      reason_ = kBackendRestarting;
    }
  }
  wakeup_.Signal();
}

std::expected<std::shared_ptr<Client::Link>, std::string> Client::current() const {
  std::lock_guard lock(mu_);
  if (link_) return link_;
  return std::unexpected(reason_);
}

std::expected<std::shared_ptr<Client::Link>, Distrust> Client::connect() const {
  const ExpectedBackend expected = expected_ ? expected_() : ExpectedBackend{};
  auto before = CheckBackendListeners(port_, expected);
  if (!before) return std::unexpected(before.error());
  auto fd = platform::ConnectTcp(address_, kConnectTimeout);
  if (!fd) return NotVerifiedYet(fd.error().message);
  // The same listening sockets before and after: the connection went to one of them, since
  // while one of them listens nobody else can take the port.
  auto after = CheckBackendListeners(port_, expected);
  if (!after || *after != *before) {
    ::close(*fd);
    if (!after) return std::unexpected(after.error());
    return NotVerifiedYet(fmt::format("the listeners on port {} changed", port_));
  }
  // Small frames go out at once, as on the connections gRPC makes itself.
  int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto link = std::make_shared<Link>();
  link->watchFd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
  if (link->watchFd < 0) {
    ::close(*fd);
    return NotVerifiedYet(fmt::format("dup: {}", std::strerror(errno)));
  }
  std::shared_ptr<grpc::Channel> channel;
  try {
    // gRPC owns the descriptor from here on, and never dials on its own.
    channel = grpc::CreateCustomInsecureChannelFromFd(address_, *fd, channelArguments(address_));
  } catch (const std::exception& e) {
    return NotVerifiedYet(e.what());
  }
  if (!channel) return NotVerifiedYet("no channel");
  link->stub = v1::RagService::NewStub(channel);
  return link;
}

bool Client::relink() {
  uint64_t seen;
  {
    std::lock_guard lock(mu_);
    seen = changes_;
  }
  auto made = connect();
  Trust trust;
  {
    std::lock_guard lock(mu_);
    // A change meanwhile may have made the check stale; the wakeup it sent brings a new one.
    if (changes_ != seen) return false;
    if (made) {
      link_ = *made;
      reason_.clear();
      trust.verified = true;
    } else {
      reason_ = made.error().reason;
      trust = Trust{false, made.error().reason, made.error().stranger, made.error().detail};
    }
  }
  report(trust);
  return made.has_value();
}

void Client::report(const Trust& trust) {
  TrustHandler handler;
  {
    std::lock_guard lock(mu_);
    // Only a change is news; a dropped and remade connection is one.
    if (reported_ && reported_->verified == trust.verified && reported_->reason == trust.reason) {
      return;
    }
    reported_ = trust;
    handler = trustHandler_;
  }
  if (handler) handler(trust);
}

void Client::runLinker(const std::stop_token& stop) {
  auto pause = std::chrono::milliseconds(kFirstRelinkPause);
  while (!stop.stop_requested()) {
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(mu_);
      link = link_;
    }
    if (link) {
      pause = kFirstRelinkPause;
      const bool hungUp = platform::WaitForHangUp(link->watchFd, wakeup_, -1ms);
      bool dropped;
      {
        std::lock_guard lock(mu_);
        if (hungUp && link_ == link) {
          link_.reset();
          reason_ = kBackendRestarting;
        }
        dropped = link_ != link;
      }
      if (dropped) {
        report(
            Trust{false, kBackendRestarting, std::nullopt,
                  hungUp ? "the backend closed the connection" : "the backend may have changed"});
      }
      continue;
    }
    if (relink()) continue;
    platform::WaitForHangUp(-1, wakeup_, pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(kLongestRelinkPause));
  }
}

template <class Req, class Fn>
Client::Reply Client::invoke(const base::Context::Ptr& ctx, nanoseconds timeout, const Req& req,
                             Fn method) {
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
  if (auto own = scope->Deadline()) {
    auto fromOwn =
        sysNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(*own - steadyNow);
    deadline = std::min(deadline, fromOwn);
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
    auto link = current();
    if (!link) return std::unexpected(grpc::Status(grpc::UNAVAILABLE, link.error()));
    // Shared with the cancellation hook, which may still be running on another thread when the
    // call returns.
    auto call = std::make_shared<grpc::ClientContext>();
    call->set_deadline(deadline);
    std::weak_ptr<grpc::ClientContext> weak = call;
    uint64_t hook = scope->OnDone([weak] {
      if (auto c = weak.lock()) c->TryCancel();
    });
    v1::ToolResponse reply;
    grpc::Status status = ((*(*link)->stub).*method)(call.get(), sent, &reply);
    if (hook) scope->RemoveOnDone(hook);
    if (status.ok()) return reply;
    if (status.error_code() != grpc::UNAVAILABLE || attempt >= kMaxAttempts) {
      return std::unexpected(std::move(status));
    }
    auto pause = jittered(backoff);
    if (std::chrono::system_clock::now() + pause >= deadline || scope->WaitFor(pause)) {
      return std::unexpected(std::move(status));
    }
    backoff = std::min(backoff * 2, std::chrono::milliseconds(kMaxBackoff));
  }
}

Client::Reply Client::HealthCheck(const base::Context::Ptr& ctx, const v1::EmptyRequest& req) {
  return invoke(ctx, timeout_, req, &v1::RagService::Stub::HealthCheck);
}
Client::Reply Client::SearchApiDocs(const base::Context::Ptr& ctx,
                                    const v1::SearchApiDocsRequest& req) {
  return invoke(ctx, timeout_, req, &v1::RagService::Stub::SearchApiDocs);
}
Client::Reply Client::GetClassInfo(const base::Context::Ptr& ctx,
                                   const v1::GetClassInfoRequest& req) {
  return invoke(ctx, timeout_, req, &v1::RagService::Stub::GetClassInfo);
}
Client::Reply Client::GetClassHierarchy(const base::Context::Ptr& ctx,
                                        const v1::GetClassHierarchyRequest& req) {
  return invoke(ctx, timeout_, req, &v1::RagService::Stub::GetClassHierarchy);
}
Client::Reply Client::GetFunctionDetails(const base::Context::Ptr& ctx,
                                         const v1::GetFunctionDetailsRequest& req) {
  return invoke(ctx, timeout_, req, &v1::RagService::Stub::GetFunctionDetails);
}
Client::Reply Client::ExploreGraphStats(const base::Context::Ptr& ctx) {
  return invoke(ctx, timeout_, v1::EmptyRequest(), &v1::RagService::Stub::ExploreGraphStats);
}
Client::Reply Client::SearchDocuments(const base::Context::Ptr& ctx,
                                      const v1::SearchDocumentsRequest& req) {
  return invoke(ctx, timeout_, req, &v1::RagService::Stub::SearchDocuments);
}
Client::Reply Client::SearchCode(const base::Context::Ptr& ctx, const v1::SearchCodeRequest& req) {
  return invoke(ctx, timeout_, req, &v1::RagService::Stub::SearchCode);
}
Client::Reply Client::IngestDocumentsDirectory(const base::Context::Ptr& ctx,
                                               const v1::IngestDocumentsDirectoryRequest& req,
                                               nanoseconds timeout) {
  return invoke(ctx, timeout, req, &v1::RagService::Stub::IngestDocumentsDirectory);
}
Client::Reply Client::GetDocumentCollectionInfo(const base::Context::Ptr& ctx) {
  return invoke(ctx, timeout_, v1::EmptyRequest(),
                &v1::RagService::Stub::GetDocumentCollectionInfo);
}
Client::Reply Client::ListDocumentSources(const base::Context::Ptr& ctx,
                                          const v1::ListDocumentSourcesRequest& req) {
  return invoke(ctx, timeout_, req, &v1::RagService::Stub::ListDocumentSources);
}
Client::Reply Client::GetSupportedFormats(const base::Context::Ptr& ctx) {
  return invoke(ctx, timeout_, v1::EmptyRequest(), &v1::RagService::Stub::GetSupportedFormats);
}
Client::Reply Client::IngestFile(const base::Context::Ptr& ctx, const v1::IngestFileRequest& req,
                                 nanoseconds timeout) {
  return invoke(ctx, timeout, req, &v1::RagService::Stub::IngestFile);
}
Client::Reply Client::DeleteSource(const base::Context::Ptr& ctx,
                                   const v1::DeleteSourceRequest& req) {
  return invoke(ctx, timeout_, req, &v1::RagService::Stub::DeleteSource);
}
Client::Reply Client::ListDocuments(const base::Context::Ptr& ctx,
                                    const v1::ListDocumentsRequest& req) {
  return invoke(ctx, timeout_, req, &v1::RagService::Stub::ListDocuments);
}
Client::Reply Client::DeleteDocument(const base::Context::Ptr& ctx,
                                     const v1::DeleteDocumentRequest& req) {
  return invoke(ctx, timeout_, req, &v1::RagService::Stub::DeleteDocument);
}
Client::Reply Client::CreateBackup(const base::Context::Ptr& ctx,
                                   const v1::CreateBackupRequest& req, nanoseconds timeout) {
  return invoke(ctx, timeout, req, &v1::RagService::Stub::CreateBackup);
}
Client::Reply Client::RestoreBackup(const base::Context::Ptr& ctx,
                                    const v1::RestoreBackupRequest& req, nanoseconds timeout) {
  return invoke(ctx, timeout, req, &v1::RagService::Stub::RestoreBackup);
}
Client::Reply Client::ListBackups(const base::Context::Ptr& ctx,
                                  const v1::ListBackupsRequest& req) {
  return invoke(ctx, timeout_, req, &v1::RagService::Stub::ListBackups);
}

}  // namespace velmo::pythonclient
