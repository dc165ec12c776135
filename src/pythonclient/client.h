// The server's one connection to the backend service: one method per RPC over the link
// (link.h), which alone decides where calls may go. A call waits while the link is unverified
// or being verified, within its own deadline, and fails at once with the cause while it is
// refused; nothing is sent meanwhile. Every call runs under a deadline: the earlier of the
// caller's context deadline and now + the call's time-out; cancelling the caller's context
// cancels the call. An attempt is repeated only as repeat_rule.h says: a call that changes the
// store is never sent twice. A read that waits on a backend answering nothing at all is cut short
// in words (read_watch.h). Replies and gRPC statuses are otherwise handed back as they come,
// unwrapped, each telling whether the call was handed to a connection. Thread-safe.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pythonclient/backend_check.h"
#include "pythonclient/link.h"
#include "pythonclient/link_state.h"
#include "pythonclient/read_watch.h"
#include "velmo.grpc.pb.h"

namespace velmo::pythonclient {

class Client {
 public:
  // The backend's reply or the call's status, and whether the call was handed to a connection
  // (it may then have reached the backend, whatever the status says).
  struct Reply : std::expected<velmo::v1::ToolResponse, grpc::Status> {
    using std::expected<velmo::v1::ToolResponse, grpc::Status>::expected;
    bool sent = false;
  };

  // Asked at each verification: which backend may answer. Without one, any listener of this
  // process's user may.
  using ExpectedSource = std::function<ExpectedBackend()>;

  // Told of each change of the link that matters to a reader: unverified, refused (with its
  // cause), and verified once the backend has answered a call over the new connection. A
  // connection remade to the same listener with the same outcome is no news, so a program that
  // keeps accepting and dropping connections is reported once.
  using LinkHandler = std::function<void(const LinkState&)>;

  // address is "host:port"; a host on another machine is refused (LocalBackendAddresses).
  // Makes the first verified connection before it returns when the backend listens already;
  // one that does not listen yet is no error. ctx is only checked for being already done.
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context::Ptr& ctx,
                                                    const std::string& address,
                                                    std::chrono::nanoseconds timeout,
                                                    ExpectedSource expected = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The backend may have changed (a new process, an exit, a failed health check): nothing is
  // sent until a connection has been verified again; calls meanwhile wait for that check.
  void BackendMayHaveChanged();
  // Called on the task of the change; set once, before the first change matters.
  void SetLinkHandler(LinkHandler handler);
  // Whether calls are sent now; a caller that needs to know whether its call went out asks its
  // Reply instead.
  [[nodiscard]] bool Verified() const;
  [[nodiscard]] LinkState Link() const;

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

 private:
  Client(std::string address, int port, std::vector<std::string> targets,
         std::chrono::nanoseconds timeout, ExpectedSource expected);

  template <class Req, class Fn>
  Reply invoke(const base::Context::Ptr& ctx, std::string_view name,
               std::chrono::nanoseconds timeout, const Req& req, Fn method);

  const std::chrono::nanoseconds timeout_;
  BackendLink link_;
  // Reads that change nothing are cut short when the backend stops answering altogether.
  // Last: stopped and joined first, as its probes are calls of this client.
  std::unique_ptr<ReadWatch> reads_;
};

// "rpc error: code = Unavailable desc = ...", the form error texts of RPC failures take in logs
// and messages.
std::string StatusText(const grpc::Status& status);

}  // namespace velmo::pythonclient
