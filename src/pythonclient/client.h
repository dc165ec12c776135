// The server's one connection to the backend service. The client makes each TCP connection
// itself and hands it to gRPC (plain text, keepalive, 32 MiB message limits) only once the
// listeners that the connection could reach check out as the expected backend
// (backend_check.h), before and after the connect; gRPC never dials on its own, so a reconnect
// cannot reach anyone else. A linker task replaces a connection whose backend hung up or may
// have changed, checking again. The link's state (link_state.h) is the one answer to "may calls
// be sent": a call waits while the link is unverified or being verified, within its own
// deadline, and fails at once with the cause while it is refused; nothing is sent meanwhile.
// Every call runs under a deadline: the earlier of the caller's context deadline and now + the
// call's time-out; cancelling the caller's context cancels the call. An attempt is repeated
// only as repeat_rule.h says: a call that changes the store is never sent twice. A read that
// waits on a backend answering nothing at all is cut short in words (read_watch.h). Replies and
// gRPC statuses are otherwise handed back as they come, unwrapped. mu_ guards the current
// connection and the link state; a call takes it only to copy the connection or to wait.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/tcp_connection.h"
#include "pythonclient/backend_check.h"
#include "pythonclient/link_state.h"
#include "pythonclient/read_watch.h"
#include "velmo.grpc.pb.h"

namespace velmo::pythonclient {

class Client {
 public:
  using Reply = std::expected<velmo::v1::ToolResponse, grpc::Status>;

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
  // Whether calls are sent now.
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
  struct Connection;

  Client(std::string address, int port, std::vector<std::string> targets,
         std::chrono::nanoseconds timeout, ExpectedSource expected);

  template <class Req, class Fn>
  Reply invoke(const base::Context::Ptr& ctx, std::string_view name,
               std::chrono::nanoseconds timeout, const Req& req, Fn method);
  // The verified connection, once the link is settled; else why no call may be sent.
  std::expected<std::shared_ptr<Connection>, grpc::Status> awaitLink(
      const base::Context::Ptr& scope, std::chrono::steady_clock::time_point deadline);
  // Checks the listeners, connects, checks again; gives the connection handed to gRPC.
  std::expected<std::shared_ptr<Connection>, Distrust> connect() const;
  // One attempt to link; true when a verified connection is in place afterwards.
  bool relink();
  // The connection `link` is gone; answered or not, it is replaced.
  void dropLink(const std::shared_ptr<Connection>& link, bool hungUp, bool wakeLinker);
  void noteAnswered(const std::shared_ptr<Connection>& link);
  // Sets the state under mu_ (held by the caller) and wakes the waiting calls.
  void setState(LinkState state);
  void runLinker(const std::stop_token& stop);
  void report(const LinkState& state);

  const std::string address_;
  const int port_;
  const std::vector<std::string> targets_;  // the numeric addresses of the backend's host
  const std::chrono::nanoseconds timeout_;
  const ExpectedSource expected_;
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;            // guards every field below
  std::condition_variable settled_;  // the link state changed, or the client closed
  std::shared_ptr<Connection> link_;
  LinkState state_;
  uint64_t changes_ = 0;  // counts BackendMayHaveChanged, so a check begun before one is discarded
  LinkHandler linkHandler_;
  std::optional<LinkState> reported_;

  platform::Wakeup wakeup_;
  std::jthread linker_;
  // Reads that change nothing are cut short when the backend stops answering altogether.
  // Last: stopped and joined first, as its probes are calls of this client.
  std::unique_ptr<ReadWatch> reads_;
};

// "rpc error: code = Unavailable desc = ...", the form error texts of RPC failures take in logs
// and messages.
std::string StatusText(const grpc::Status& status);

}  // namespace velmo::pythonclient
