// The link to the backend: the one connection calls may be handed to, and its state. A backend
// the server started is reached over its private Unix socket (its folder must be this user's
// and 0700, and the listener that process itself); any other backend over TCP, handed to gRPC
// only once every listener a connection could reach checks out (backend_check.h), before and
// after the connect. gRPC never dials on its own, so a reconnect cannot reach anyone else. A
// linker task replaces a connection whose backend hung up or may have changed, checking again.
// mu_ guards the connection and the state; callers take it only to copy the connection or to
// wait for the state to settle.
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
#include "platform/tcp_connection.h"
#include "pythonclient/backend_check.h"
#include "pythonclient/link_state.h"
#include "velmo.grpc.pb.h"

namespace velmo::pythonclient {

// One verified connection. `sent` and `answered` only ever turn true.
struct LinkConnection {
  std::unique_ptr<velmo::v1::RagService::Stub> stub;  // holds the channel
  std::shared_ptr<grpc::Channel> channel;
  int watchFd = -1;            // a second descriptor of the connection, to see the backend hang up
  bool privateSocket = false;  // the started backend's own socket, not the TCP port
  std::atomic<bool> sent{false};      // a call has been handed to it
  std::atomic<bool> answered{false};  // a call over it has had a reply
  ~LinkConnection();
};

class BackendLink {
 public:
  using ExpectedSource = std::function<ExpectedBackend()>;
  using Handler = std::function<void(const LinkState&)>;

  // targets: the numeric addresses of the backend's host (LocalBackendAddresses).
  BackendLink(std::string address, int port, std::vector<std::string> targets,
              ExpectedSource expected);
  ~BackendLink();
  BackendLink(const BackendLink&) = delete;
  BackendLink& operator=(const BackendLink&) = delete;

  // Makes the first connection when the backend listens already, then starts the linker task.
  void Start();
  // Waiting calls and later ones fail with CANCELLED.
  void Close();
  [[nodiscard]] bool Closed() const { return closed_.load(); }

  // The backend may have changed: nothing is handed over until a connection is verified again.
  void MayHaveChanged();
  // Told of each change that matters to a reader (see Client::LinkHandler); set once.
  void SetHandler(Handler handler);
  [[nodiscard]] bool Verified() const;
  [[nodiscard]] LinkState State() const;

  // The verified connection, once the state is settled, waiting until then within `deadline`;
  // else why no call may be sent (CANCELLED, UNAVAILABLE with the refusal, DEADLINE_EXCEEDED).
  std::expected<std::shared_ptr<LinkConnection>, grpc::Status> Await(
      const base::Context::Ptr& scope, std::chrono::steady_clock::time_point deadline);
  // Hands a call to the connection: false when it is known to be gone already (it is then
  // replaced and the call has not left), else it counts as sent from here on.
  bool Hand(const std::shared_ptr<LinkConnection>& link);
  void Answered(const std::shared_ptr<LinkConnection>& link);

 private:
  std::expected<std::shared_ptr<LinkConnection>, Distrust> connect() const;
  std::expected<int, Distrust> connectTcp(const ExpectedBackend& expected) const;
  std::expected<int, Distrust> connectPrivate(const ExpectedBackend& expected) const;
  // One attempt to link; true when a verified connection is in place afterwards.
  bool relink();
  // The connection `link` is gone; answered or not, it is replaced.
  void drop(const std::shared_ptr<LinkConnection>& link, bool hungUp, bool wakeLinker);
  // Sets the state under mu_ (held by the caller) and wakes the waiting calls.
  void setState(LinkState state);
  void run(const std::stop_token& stop);
  void report(const LinkState& state);

  const std::string address_;
  const int port_;
  const std::vector<std::string> targets_;
  const ExpectedSource expected_;
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;            // guards every field below
  std::condition_variable settled_;  // the state changed, or the link closed
  std::shared_ptr<LinkConnection> link_;
  LinkState state_;
  uint64_t changes_ = 0;  // counts MayHaveChanged, so a check begun before one is discarded
  Handler handler_;
  std::optional<LinkState> reported_;

  platform::Wakeup wakeup_;
  std::jthread linker_;  // last: stopped and joined first
};

}  // namespace velmo::pythonclient
