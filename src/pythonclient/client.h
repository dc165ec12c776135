// The server's one connection to the backend service. The client makes each TCP connection
// itself and hands it to gRPC (plain text, keepalive, 32 MiB message limits) only once the
// listeners on the port check out as the expected backend (backend_check.h), before and after
// the connect; gRPC never dials on its own, so a reconnect cannot reach anyone else. A linker
// task replaces a connection whose backend hung up or may have changed, checking again. While
// no verified connection exists every call fails at once with UNAVAILABLE and the reason, and
// nothing is sent. Every call runs under a deadline: the earlier of the caller's context
// deadline and now + the call's time-out; cancelling the caller's context cancels the call;
// UNAVAILABLE is tried up to three times, each time over the connection verified then.
// Replies and gRPC statuses are otherwise handed back as they come, unwrapped. mu_ guards the
// current connection and the reason; a call takes it only to copy the connection.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "platform/tcp_connection.h"
#include "pythonclient/backend_check.h"
#include "velmo.grpc.pb.h"

namespace velmo::pythonclient {

class Client {
 public:
  using Reply = std::expected<velmo::v1::ToolResponse, grpc::Status>;

  // Asked at each verification: which backend may answer. Without one, any listener of this
  // process's user may.
  using ExpectedSource = std::function<ExpectedBackend()>;

  // The outcome of a verification, given to the trust handler whenever it changes.
  struct Trust {
    bool verified = false;
    std::string reason;  // why not, in the words calls fail with
    std::optional<uid_t> stranger;
    std::string detail;
  };
  using TrustHandler = std::function<void(const Trust&)>;

  // address is "host:port". Makes the first verified connection before it returns when the
  // backend listens already; one that does not listen yet is no error. ctx is only checked for
  // being already done.
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context::Ptr& ctx,
                                                    const std::string& address,
                                                    std::chrono::nanoseconds timeout,
                                                    ExpectedSource expected = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The backend may have changed (a new process, an exit, a failed health check): calls fail at
  // once from now until a connection has been verified again.
  void BackendMayHaveChanged();
  // Called on the linker's task; set once, before the first change matters.
  void SetTrustHandler(TrustHandler handler);
  // Whether calls are sent now.
  [[nodiscard]] bool Verified() const;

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
  struct Link;

  Client(std::string address, int port, std::chrono::nanoseconds timeout, ExpectedSource expected);

  template <class Req, class Fn>
  Reply invoke(const base::Context::Ptr& ctx, std::chrono::nanoseconds timeout, const Req& req,
               Fn method);
  // The verified connection, or why there is none.
  std::expected<std::shared_ptr<Link>, std::string> current() const;
  // Checks the listeners, connects, checks again; gives the connection handed to gRPC.
  std::expected<std::shared_ptr<Link>, Distrust> connect() const;
  // One attempt to link; true when a verified connection is in place afterwards.
  bool relink();
  void runLinker(const std::stop_token& stop);
  void report(const Trust& trust);

  const std::string address_;
  const int port_;
  const std::chrono::nanoseconds timeout_;
  const ExpectedSource expected_;
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;  // guards every field below
  std::shared_ptr<Link> link_;
  std::string reason_ = kBackendRestarting;
  uint64_t changes_ = 0;  // counts BackendMayHaveChanged, so a check begun before one is discarded
  TrustHandler trustHandler_;
  std::optional<Trust> reported_;

  platform::Wakeup wakeup_;
  std::jthread linker_;  // last: stopped and joined first
};

// "rpc error: code = Unavailable desc = ...", the form error texts of RPC failures take in logs
// and messages.
std::string StatusText(const grpc::Status& status);

}  // namespace velmo::pythonclient
