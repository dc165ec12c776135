#include "pythonclient/client.h"

#include <fmt/format.h>

#include "pythonclient/valid_names.h"

namespace velmo::pythonclient {

namespace v1 = velmo::v1;
using std::chrono::nanoseconds;

const char* const Client::kServiceConfig = R"({
	"methodConfig": [{
		"name": [{"service": "velmo.v1.RagService"}],
		"retryPolicy": {
			"maxAttempts": 3,
			"initialBackoff": "0.5s",
			"maxBackoff": "5s",
			"backoffMultiplier": 2.0,
			"retryableStatusCodes": ["UNAVAILABLE"]
		}
	}]
})";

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

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context::Ptr& /*ctx*/,
                                                   const std::string& address,
                                                   nanoseconds timeout) {
  if (address.empty()) return base::Fail("dial backend: empty address");
  grpc::ChannelArguments args;
  // Reconnect back-off: 0.5 s base, at most 10 s, at least 5 s per connect attempt (the
  // multiplier 1.6 and jitter 0.2 are the library's own).
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  args.SetServiceConfigJSON(kServiceConfig);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
  std::shared_ptr<grpc::Channel> conn;
  try {
    conn = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("dial backend {}: {}", address, e.what()));
  }
  if (!conn) return base::Fail(fmt::format("dial backend {}: no channel", address));
  return std::unique_ptr<Client>(new Client(std::move(conn), timeout));
}

Client::Client(std::shared_ptr<grpc::Channel> conn, nanoseconds timeout)
    : conn_(std::move(conn)), client_(v1::RagService::NewStub(conn_)), timeout_(timeout) {}

base::Status Client::Close() {
  closed_.store(true);
  return {};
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
  // Shared with the cancellation hook, which may still be running on another thread when the
  // call returns.
  auto call = std::make_shared<grpc::ClientContext>();
  call->set_deadline(deadline);
  std::weak_ptr<grpc::ClientContext> weak = call;
  uint64_t hook = scope->OnDone([weak] {
    if (auto c = weak.lock()) c->TryCancel();
  });
  v1::ToolResponse reply;
  grpc::Status status;
  if (HasValidText(req)) {
    status = ((*client_).*method)(call.get(), req, &reply);
  } else {
    Req valid = req;
    MakeTextValid(&valid);
    status = ((*client_).*method)(call.get(), valid, &reply);
  }
  if (hook) scope->RemoveOnDone(hook);
  if (!status.ok()) return std::unexpected(std::move(status));
  return reply;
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
