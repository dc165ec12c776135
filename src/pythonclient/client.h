// The server's one connection to the backend service. Dial sets up a plain-text gRPC channel
// (reconnect back-off, keepalive, 32 MiB message limits, retry of UNAVAILABLE) and returns at
// once; the channel connects in the background. Every call runs under a deadline: the earlier
// of the caller's context deadline and now + the call's time-out; cancelling the caller's
// context cancels the call. Replies and gRPC statuses are handed back as they come, unwrapped.
// Immutable after Dial, so one instance serves every task at once.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "velmo.grpc.pb.h"

namespace velmo::pythonclient {

class Client {
 public:
  using Reply = std::expected<velmo::v1::ToolResponse, grpc::Status>;

  // address is "host:port". A backend that does not listen yet is no error. ctx is only
  // checked for being already done.
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context::Ptr& ctx,
                                                    const std::string& address,
                                                    std::chrono::nanoseconds timeout);

  // A null ctx means the background scope. The calls with an explicit time-out use it as
  // given: zero or less fails at once with DEADLINE_EXCEEDED.
  Reply HealthCheck(const base::Context::Ptr& ctx, const velmo::v1::EmptyRequest& req);
  Reply SearchApiDocs(const base::Context::Ptr& ctx, const velmo::v1::SearchApiDocsRequest& req);
  Reply GetClassInfo(const base::Context::Ptr& ctx, const velmo::v1::GetClassInfoRequest& req);
  Reply GetClassHierarchy(const base::Context::Ptr& ctx,
                          const velmo::v1::GetClassHierarchyRequest& req);
  Reply GetFunctionDetails(const base::Context::Ptr& ctx,
                           const velmo::v1::GetFunctionDetailsRequest& req);
  Reply ExploreGraphStats(const base::Context::Ptr& ctx);
  Reply SearchDocuments(const base::Context::Ptr& ctx,
                        const velmo::v1::SearchDocumentsRequest& req);
  Reply SearchCode(const base::Context::Ptr& ctx, const velmo::v1::SearchCodeRequest& req);
  Reply IngestDocumentsDirectory(const base::Context::Ptr& ctx,
                                 const velmo::v1::IngestDocumentsDirectoryRequest& req,
                                 std::chrono::nanoseconds timeout);
  Reply GetDocumentCollectionInfo(const base::Context::Ptr& ctx);
  Reply ListDocumentSources(const base::Context::Ptr& ctx,
                            const velmo::v1::ListDocumentSourcesRequest& req);
  Reply GetSupportedFormats(const base::Context::Ptr& ctx);
  Reply IngestFile(const base::Context::Ptr& ctx, const velmo::v1::IngestFileRequest& req,
                   std::chrono::nanoseconds timeout);
  Reply DeleteSource(const base::Context::Ptr& ctx, const velmo::v1::DeleteSourceRequest& req);
  Reply ListDocuments(const base::Context::Ptr& ctx, const velmo::v1::ListDocumentsRequest& req);
  Reply DeleteDocument(const base::Context::Ptr& ctx, const velmo::v1::DeleteDocumentRequest& req);
  Reply CreateBackup(const base::Context::Ptr& ctx, const velmo::v1::CreateBackupRequest& req,
                     std::chrono::nanoseconds timeout);
  Reply RestoreBackup(const base::Context::Ptr& ctx, const velmo::v1::RestoreBackupRequest& req,
                      std::chrono::nanoseconds timeout);
  Reply ListBackups(const base::Context::Ptr& ctx, const velmo::v1::ListBackupsRequest& req);

  // Calls made after Close fail with CANCELLED. The channel itself is released with the Client.
  base::Status Close();

  [[nodiscard]] std::chrono::nanoseconds timeout() const { return timeout_; }

  // The service configuration (retry policy) the channel is made with.
  static const char* const kServiceConfig;

 private:
  Client(std::shared_ptr<grpc::Channel> conn, std::chrono::nanoseconds timeout);

  template <class Req, class Fn>
  Reply invoke(const base::Context::Ptr& ctx, std::chrono::nanoseconds timeout, const Req& req,
               Fn method);

  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<velmo::v1::RagService::Stub> client_;
  std::chrono::nanoseconds timeout_;
  std::atomic<bool> closed_{false};
};

// "rpc error: code = Unavailable desc = ...", the form error texts of RPC failures take in logs
// and messages.
std::string StatusText(const grpc::Status& status);

}  // namespace velmo::pythonclient
