#include "pythonclient/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "pythonclient/repeat_rule.h"
#include "pythonclient/valid_names.h"

namespace velmo::pythonclient {

namespace v1 = velmo::v1;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

namespace {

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

namespace {

// The retry of UNAVAILABLE: three attempts in all, pauses drawn up to 0.5 s, doubling, at most 5 s.
constexpr int kMaxAttempts = 3;
constexpr auto kInitialBackoff = 500ms;
constexpr auto kMaxBackoff = 5s;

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
  client->link_.Start();
  return client;
}

Client::Client(std::string address, int port, std::vector<std::string> targets, nanoseconds timeout,
               ExpectedSource expected)
    : timeout_(timeout), link_(std::move(address), port, std::move(targets), std::move(expected)) {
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

Client::~Client() = default;

base::Status Client::Close() {
  link_.Close();
  return {};
}

void Client::SetLinkHandler(LinkHandler handler) { link_.SetHandler(std::move(handler)); }

bool Client::Verified() const { return link_.Verified(); }

LinkState Client::Link() const { return link_.State(); }

void Client::BackendMayHaveChanged() { link_.MayHaveChanged(); }

template <class Req, class Fn>
Client::Reply Client::invoke(const base::Context::Ptr& ctx, std::string_view name,
                             nanoseconds timeout, const Req& req, Fn method) {
  if (link_.Closed()) {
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

  bool handed = false;  // an attempt was handed to a connection
  const auto answer = [&handed](Reply reply) {
    reply.sent = handed;
    return reply;
  };
  const auto fail = [&answer](grpc::Status status) {
    return answer(std::unexpected(std::move(status)));
  };
  std::chrono::milliseconds backoff = kInitialBackoff;
  for (int attempt = 1;; ++attempt) {
    // Each attempt goes over the connection verified at that moment, or nowhere.
    auto link = link_.Await(scope, steadyDeadline);
    if (!link) return fail(link.error());
    // A connection known to be gone takes no call: the attempt has not left, and waits for the
    // next verified connection.
    if (!link_.Hand(*link)) {
      --attempt;
      continue;
    }
    handed = true;
    // Shared with the cancellation hook, which may still be running on another thread when the
    // call returns.
    auto call = std::make_shared<grpc::ClientContext>();
    call->set_deadline(deadline);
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
      link_.Answered(*link);
      return answer(std::move(reply));
    }
    if (watched) {
      if (auto cut = watched->Verdict()) return fail(std::move(*cut));
    }
    if (status.error_code() != grpc::UNAVAILABLE) return fail(std::move(status));
    // Handed to a live connection: it may have reached the backend.
    if (!MayRepeat(name, AttemptEnd::MayHaveArrived)) {
      return fail(OutcomeUnknown(*FindStoreChange(name), status));
    }
    if (attempt >= kMaxAttempts) return fail(std::move(status));
    auto pause = jittered(backoff);
    if (std::chrono::system_clock::now() + pause >= deadline || scope->WaitFor(pause)) {
      return fail(std::move(status));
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
