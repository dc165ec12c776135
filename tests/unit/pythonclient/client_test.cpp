// The client against an in-process gRPC server that counts attempts and can stall or refuse.
#include "pythonclient/client.h"

#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pythonclient/backend_check.h"
#include "support/net.h"
#include "support/other_user.h"

namespace velmo::pythonclient {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FreePort;
using velmo::testing::WaitUntil;
namespace v1 = velmo::v1;

class FakeService final : public v1::RagService::Service {
 public:
  std::atomic<int> healthCalls{0};
  std::atomic<int> unavailableFirst{0};  // answer UNAVAILABLE to this many calls first
  std::atomic<int> explorePayloadBytes{-1};
  std::atomic<int> stallMs{0};
  std::atomic<bool> cancelled{false};
  std::string lastSearchQuery;
  std::string lastOriginalName;
  std::string lastFilePath;
  int lastSearchTopK = -1;

  // Every call of the methods below is counted; `during` runs inside the next one (once).
  std::mutex callsMu;
  std::map<std::string, int> calls;
  std::function<void()> during;
  void noteCall(const std::string& name) {
    std::function<void()> hook;
    {
      std::lock_guard lock(callsMu);
      ++calls[name];
      hook = std::exchange(during, nullptr);
    }
    if (hook) hook();
  }
  int callsOf(const std::string& name) {
    std::lock_guard lock(callsMu);
    return calls[name];
  }
  grpc::Status DeleteDocument(grpc::ServerContext*, const v1::DeleteDocumentRequest*,
                              v1::ToolResponse* reply) override {
    noteCall("DeleteDocument");
    reply->set_text("deleted");
    return grpc::Status::OK;
  }
  grpc::Status DeleteSource(grpc::ServerContext*, const v1::DeleteSourceRequest*,
                            v1::ToolResponse* reply) override {
    noteCall("DeleteSource");
    reply->set_text("deleted");
    return grpc::Status::OK;
  }
  grpc::Status CreateBackup(grpc::ServerContext*, const v1::CreateBackupRequest*,
                            v1::ToolResponse* reply) override {
    noteCall("CreateBackup");
    reply->set_text("backed up");
    return grpc::Status::OK;
  }
  grpc::Status RestoreBackup(grpc::ServerContext*, const v1::RestoreBackupRequest*,
                             v1::ToolResponse* reply) override {
    noteCall("RestoreBackup");
    reply->set_text("restored");
    return grpc::Status::OK;
  }
  grpc::Status IngestDocumentsDirectory(grpc::ServerContext*,
                                        const v1::IngestDocumentsDirectoryRequest*,
                                        v1::ToolResponse* reply) override {
    noteCall("IngestDocumentsDirectory");
    reply->set_text("ingesting");
    return grpc::Status::OK;
  }

  grpc::Status HealthCheck(grpc::ServerContext* ctx, const v1::EmptyRequest*,
                           v1::ToolResponse* reply) override {
    int n = ++healthCalls;
    if (n <= unavailableFirst) return {grpc::UNAVAILABLE, "not yet"};
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs.load());
    while (std::chrono::steady_clock::now() < until) {
      if (ctx->IsCancelled()) {
        cancelled = true;
        return grpc::Status::CANCELLED;
      }
      std::this_thread::sleep_for(5ms);
    }
    reply->set_text("ok");
    return grpc::Status::OK;
  }
  grpc::Status ExploreGraphStats(grpc::ServerContext*, const v1::EmptyRequest* req,
                                 v1::ToolResponse* reply) override {
    explorePayloadBytes = static_cast<int>(req->ByteSizeLong());
    reply->set_is_error(true);
    reply->set_text("partial");
    return grpc::Status::OK;
  }
  grpc::Status SearchDocuments(grpc::ServerContext*, const v1::SearchDocumentsRequest* req,
                               v1::ToolResponse* reply) override {
    noteCall("SearchDocuments");
    lastSearchQuery = req->query();
    lastSearchTopK = req->top_k();
    reply->set_text(std::string(static_cast<size_t>(req->top_k()), 'x'));
    return grpc::Status::OK;
  }
  grpc::Status IngestFile(grpc::ServerContext*, const v1::IngestFileRequest* req,
                          v1::ToolResponse* reply) override {
    noteCall("IngestFile");
    lastOriginalName = req->original_name();
    lastFilePath = req->file_path();
    reply->set_text("ingested");
    return grpc::Status::OK;
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
    builder.SetMaxSendMessageSize(64 * 1024 * 1024);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    auto client = Client::Dial(nullptr, "127.0.0.1:" + std::to_string(port_), 2s);
    ASSERT_TRUE(client) << client.error().message;
    client_ = std::move(*client);
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  FakeService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, CallsReachTheBackendAndRepliesComeBackUnchanged) {
  auto health = client_->HealthCheck(nullptr, v1::EmptyRequest());
  ASSERT_TRUE(health) << StatusText(health.error());
  EXPECT_TRUE(health.sent);
  EXPECT_EQ(health->text(), "ok");
  EXPECT_FALSE(health->has_structured());  // absent, not an empty object

  // No request from the caller: an empty one goes on the wire; an is_error reply is no failure.
  auto stats = client_->ExploreGraphStats(base::Context::Background());
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->is_error());
  EXPECT_EQ(stats->text(), "partial");
  EXPECT_EQ(service_.explorePayloadBytes, 0);

  v1::SearchDocumentsRequest search;
  search.set_query("q");
  search.set_top_k(5);
  auto found = client_->SearchDocuments(nullptr, search);
  ASSERT_TRUE(found);
  EXPECT_EQ(service_.lastSearchQuery, "q");
  EXPECT_EQ(service_.lastSearchTopK, 5);

  // A method the fake does not implement comes back as the library's status, unwrapped.
  auto missing = client_->GetSupportedFormats(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_code(), grpc::UNIMPLEMENTED);
}

TEST_F(ClientTest, UnavailableIsRetriedUpToThreeAttempts) {
  service_.unavailableFirst = 2;
  auto recovered = client_->HealthCheck(nullptr, v1::EmptyRequest());
  ASSERT_TRUE(recovered) << StatusText(recovered.error());
  EXPECT_EQ(service_.healthCalls, 3);

  service_.healthCalls = 0;
  service_.unavailableFirst = 100;
  auto refused = client_->HealthCheck(nullptr, v1::EmptyRequest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::UNAVAILABLE);
  EXPECT_EQ(service_.healthCalls, 3);
}

TEST_F(ClientTest, DeadlineIsTheEarlierOfCallerAndTimeout) {
  service_.stallMs = 5000;
  // The client's own 2 s time-out cuts a caller scope that would allow a minute.
  auto start = std::chrono::steady_clock::now();
  auto cut = client_->HealthCheck(base::Context::WithTimeout(nullptr, 60s), v1::EmptyRequest());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().error_code(), grpc::DEADLINE_EXCEEDED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4900ms);

  // A caller scope shorter than the time-out ends the call sooner.
  start = std::chrono::steady_clock::now();
  auto early = client_->HealthCheck(base::Context::WithTimeout(nullptr, 200ms), v1::EmptyRequest());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().error_code(), grpc::DEADLINE_EXCEEDED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
}

TEST_F(ClientTest, CancellingTheCallerScopeCancelsTheCall) {
  service_.stallMs = 5000;
  auto ctx = base::Context::WithCancel(nullptr);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  auto reply = client_->HealthCheck(ctx, v1::EmptyRequest());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), grpc::CANCELLED);

  // Already cancelled: nothing reaches the backend.
  int before = service_.healthCalls;
  auto again = client_->HealthCheck(ctx, v1::EmptyRequest());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error_code(), grpc::CANCELLED);
  EXPECT_EQ(service_.healthCalls, before);
}

TEST_F(ClientTest, LongOperationsUseTheGivenDurationAsIs) {
  v1::IngestFileRequest req;
  req.set_file_path("/tmp/x");
  // Longer than the default time-out is fine for the long operations.
  EXPECT_TRUE(client_->IngestFile(nullptr, req, 10min));
  for (auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s)}) {
    auto expired = client_->IngestFile(nullptr, req, d);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().error_code(), grpc::DEADLINE_EXCEEDED);
  }
}

TEST_F(ClientTest, NamesThatAreNotUtf8ArriveWithReplacementCharacters) {
  // The receiving side refuses a request whose text is not UTF-8 as a whole; the client sends
  // each bad byte as U+FFFD instead, and valid text as it is.
  v1::IngestFileRequest req;
  req.set_file_path("/tmp/upload-1.bin");
  req.set_original_name("docs/inv\xff\xfeutf.txt");
  ASSERT_TRUE(client_->IngestFile(nullptr, req, 10s));
  EXPECT_EQ(service_.lastOriginalName, "docs/inv\xEF\xBF\xBD\xEF\xBF\xBDutf.txt");
  EXPECT_EQ(service_.lastFilePath, "/tmp/upload-1.bin");
  req.set_original_name("caf\xC3\xA9.txt");
  ASSERT_TRUE(client_->IngestFile(nullptr, req, 10s));
  EXPECT_EQ(service_.lastOriginalName, "caf\xC3\xA9.txt");
}

TEST_F(ClientTest, MessagesAbove32MiBFail) {
  // Building and refusing 33 MiB takes longer than the fixture's 2 s on a loaded machine; the
  // code is what this test is about, so it gets a deadline that cannot run out first.
  auto patient = Client::Dial(nullptr, "127.0.0.1:" + std::to_string(port_), 60s);
  ASSERT_TRUE(patient) << patient.error().message;
  client_ = std::move(*patient);
  v1::SearchDocumentsRequest big;
  big.set_query(std::string(33 * 1024 * 1024, 'a'));
  auto sent = client_->SearchDocuments(nullptr, big);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().error_code(), grpc::RESOURCE_EXHAUSTED);

  // The reply of top_k bytes is above the receive limit.
  v1::SearchDocumentsRequest askBig;
  askBig.set_top_k(33 * 1024 * 1024);
  auto received = client_->SearchDocuments(nullptr, askBig);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().error_code(), grpc::RESOURCE_EXHAUSTED);
}

TEST_F(ClientTest, CallsAfterCloseFail) {
  ASSERT_TRUE(client_->Close());
  auto reply = client_->HealthCheck(nullptr, v1::EmptyRequest());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), grpc::CANCELLED);
  EXPECT_FALSE(reply.sent);
  EXPECT_EQ(service_.healthCalls, 0);
}

TEST(ClientDialTest, BackendThatIsDownGivesUnavailableWithinTheDeadline) {
  auto client = Client::Dial(nullptr, "127.0.0.1:" + std::to_string(FreePort()), 20s);
  ASSERT_TRUE(client) << "Dial must not wait for the backend";
  auto start = std::chrono::steady_clock::now();
  auto reply = (*client)->HealthCheck(nullptr, v1::EmptyRequest());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), grpc::UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(StatusText(reply.error()).rfind("rpc error: code = Unavailable desc = ", 0), 0u);
}

// A fake backend on a given port, as this process: the server's own user.
std::unique_ptr<grpc::Server> serve(FakeService& service, int port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  return builder.BuildAndStart();
}

bool answers(Client& client) { return client.HealthCheck(nullptr, v1::EmptyRequest()).has_value(); }

TEST(ClientTrustTest, OnlyTheExpectedProcessesListenerIsSentCalls) {
  FakeService service;
  const int port = FreePort();
  auto server = serve(service, port);
  ASSERT_TRUE(server);
  // First a backend process that is not the one listening: pid 1 holds no socket of ours.
  std::atomic<int> expected{1};
  auto client = Client::Dial(nullptr, "127.0.0.1:" + std::to_string(port), 2s,
                             [&] { return ExpectedBackend{expected.load()}; });
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->Verified());
  for (int i = 0; i < 3; ++i) {
    auto refused = (*client)->HealthCheck(nullptr, v1::EmptyRequest());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_code(), grpc::UNAVAILABLE);
    EXPECT_EQ(refused.error().error_message(), "The backend is restarting");
    EXPECT_FALSE(refused.sent);
  }
  EXPECT_EQ(service.healthCalls, 0);

  // This process holds the listener.
  expected = ::getpid();
  (*client)->BackendMayHaveChanged();
  EXPECT_TRUE(WaitUntil([&] { return answers(**client); }, 10s));
  EXPECT_GE(service.healthCalls, 1);
  server->Shutdown(std::chrono::system_clock::now());
}

TEST(ClientTrustTest, ABackendThatWentAwayIsReplacedOnlyByAVerifiedSuccessor) {
  const int port = FreePort();
  auto first = std::make_unique<FakeService>();
  auto server = serve(*first, port);
  ASSERT_TRUE(server);
  auto client = Client::Dial(nullptr, "127.0.0.1:" + std::to_string(port), 2s);
  ASSERT_TRUE(client);
  std::mutex mu;
  std::vector<bool> reports;
  (*client)->SetLinkHandler([&](const LinkState& link) {
    std::lock_guard lock(mu);
    reports.push_back(link.phase == LinkPhase::Verified);
  });
  ASSERT_TRUE(answers(**client)) << "verified at Dial";

  server->Shutdown(std::chrono::system_clock::now());
  server.reset();
  ASSERT_TRUE(WaitUntil([&] { return !(*client)->Verified(); }, 10s));
  auto down = (*client)->HealthCheck(nullptr, v1::EmptyRequest());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().error_message(), "The backend is restarting");

  FakeService second;
  server = serve(second, port);
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitUntil([&] { return answers(**client); }, 10s));
  EXPECT_GE(second.healthCalls, 1);
  {
    // Verified is news once the backend answers over the connection: the first call, the loss,
    // the successor's first answer.
    std::lock_guard lock(mu);
    EXPECT_EQ(reports, (std::vector<bool>{true, false, true}));
  }
  // A failed health check, say: the connection is remade and checked again, and serves on.
  (*client)->BackendMayHaveChanged();
  EXPECT_TRUE(WaitUntil([&] { return answers(**client); }, 10s));
  server->Shutdown(std::chrono::system_clock::now());
}

TEST(ClientTrustTest, APortHeldByAnotherUserIsSentNothing) {
  if (!velmo::testing::OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  velmo::testing::NobodyListener other(0);
  ASSERT_TRUE(other.ok());
  auto client = Client::Dial(nullptr, "127.0.0.1:" + std::to_string(other.port()), 20s);
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->Verified());
  const std::string said = "The backend port is held by another user's program (uid " +
                           std::to_string(*velmo::testing::NobodyUid()) + "); nothing was sent";
  v1::RestoreBackupRequest restore;
  restore.set_old_encryption_key(std::string(64, 'a'));
  auto refused = (*client)->RestoreBackup(nullptr, restore, 10min);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::UNAVAILABLE);
  EXPECT_EQ(refused.error().error_message(), said);
}

// A TCP relay in front of the fake backend that can cut every connection it carries at once:
// the backend has the call, and the client loses the connection before the reply.
class CuttingProxy {
 public:
  explicit CuttingProxy(int upstream) : upstream_(upstream) {
    listener_ = velmo::testing::ListenLoopback(0, &port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~CuttingProxy() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept loop
    acceptor_.join();
    Cut();
    for (auto& pump : pumps_) pump.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int accepted() const { return accepted_; }

  void Cut() {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void acceptLoop() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++accepted_;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(upstream_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([client, server] { pump(client, server); });
      pumps_.emplace_back([client, server] { pump(server, client); });
    }
  }
  static void pump(int from, int to) {
    char buffer[16384];
    ssize_t n;
    while ((n = ::read(from, buffer, sizeof buffer)) > 0) {
      if (::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
  }

  int upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards fds_ and pumps_
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

class ClientThroughProxyTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    proxy_ = std::make_unique<CuttingProxy>(port_);
    auto client = Client::Dial(nullptr, "127.0.0.1:" + std::to_string(proxy_->port()), 10s);
    ASSERT_TRUE(client) << client.error().message;
    client_ = std::move(*client);
  }
  void TearDown() override {
    client_.reset();
    proxy_.reset();
    ClientTest::TearDown();
  }
  std::unique_ptr<CuttingProxy> proxy_;
};

TEST_F(ClientThroughProxyTest, ACallThatChangesTheStoreIsNeverSentAgainOnceItMayHaveArrived) {
  struct Case {
    const char* method;
    std::function<Client::Reply()> call;
    const char* whereToLook;  // null: changes nothing, so it is repeated and answered
  };
  v1::IngestFileRequest file;
  file.set_file_path("/tmp/a.txt");
  const Case cases[] = {
      {"IngestFile", [&] { return client_->IngestFile(nullptr, file, 10s); },
       "get_job_status or the Documents page"},
      {"IngestDocumentsDirectory",
       [&] { return client_->IngestDocumentsDirectory(nullptr, {}, 10s); },
       "get_job_status or the Documents page"},
      {"DeleteDocument", [&] { return client_->DeleteDocument(nullptr, {}); },
       "the Documents page"},
      {"DeleteSource", [&] { return client_->DeleteSource(nullptr, {}); },
       "the Documents page or list_document_sources"},
      {"CreateBackup", [&] { return client_->CreateBackup(nullptr, {}, 10s); }, "list_backups"},
      {"RestoreBackup", [&] { return client_->RestoreBackup(nullptr, {}, 10s); },
       "list_backups and the Documents page"},
      {"SearchDocuments", [&] { return client_->SearchDocuments(nullptr, {}); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The backend runs the call, then the connection is cut before the reply can go back.
    service_.during = [this] { proxy_->Cut(); };
    auto reply = c.call();
    if (c.whereToLook == nullptr) {
      ASSERT_TRUE(reply) << StatusText(reply.error());
      EXPECT_EQ(service_.callsOf(c.method), 2);
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().error_code(), grpc::UNKNOWN);
    EXPECT_TRUE(reply.sent);
    const std::string& said = reply.error().error_message();
    EXPECT_EQ(said.rfind("outcome unknown: ", 0), 0u) << said;
    EXPECT_NE(said.find(c.method), std::string::npos) << said;
    EXPECT_NE(said.find(std::string("Check ") + c.whereToLook + " before trying again"),
              std::string::npos)
        << said;
    // A later call goes over a new connection; the changing one never came again.
    ASSERT_TRUE(WaitUntil([&] { return answers(*client_); }, 10s));
    EXPECT_EQ(service_.callsOf(c.method), 1);
  }
}

TEST_F(ClientThroughProxyTest, ACallOnAConnectionAlreadyClosedGoesOnceOverTheNextOne) {
  ASSERT_TRUE(answers(*client_));
  // Cut while idle: the attempt cannot have left, so even a changing call may use a new link.
  proxy_->Cut();
  auto reply = client_->DeleteDocument(nullptr, {});
  ASSERT_TRUE(reply) << StatusText(reply.error());
  EXPECT_EQ(service_.callsOf("DeleteDocument"), 1);
}

TEST(ClientLinkTest, ACallWaitsForTheCheckOfALinkBeingVerifiedAgain) {
  FakeService service;
  const int port = FreePort();
  auto server = serve(service, port);
  ASSERT_TRUE(server);
  // A slow check: the window in which calls used to fail with "The backend is restarting".
  std::atomic<bool> slow{false};
  auto client = Client::Dial(nullptr, "127.0.0.1:" + std::to_string(port), 10s, [&] {
    if (slow) std::this_thread::sleep_for(300ms);
    return ExpectedBackend{};
  });
  ASSERT_TRUE(client);
  slow = true;
  int failed = 0;
  for (int i = 0; i < 10; ++i) {
    (*client)->BackendMayHaveChanged();  // a failed health check, say
    const auto phase = (*client)->Link().phase;
    EXPECT_TRUE(phase == LinkPhase::Unverified || phase == LinkPhase::Verifying)
        << PhaseName(phase);
    auto reply = (*client)->HealthCheck(nullptr, v1::EmptyRequest());
    if (!reply) {
      ++failed;
      ADD_FAILURE() << StatusText(reply.error());
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ((*client)->Link().phase, LinkPhase::Verified);
  EXPECT_TRUE((*client)->Link().answered);

  // The caller's own deadline still bounds the wait, and nothing is sent.
  std::atomic<bool> stuck{false};
  auto stalled = Client::Dial(nullptr, "127.0.0.1:" + std::to_string(port), 10s, [&] {
    while (stuck) std::this_thread::sleep_for(10ms);
    return ExpectedBackend{};
  });
  ASSERT_TRUE(stalled);
  stuck = true;  // every check from now on hangs until the end of the test
  (*stalled)->BackendMayHaveChanged();
  const int before = service.healthCalls;
  auto late =
      (*stalled)->HealthCheck(base::Context::WithTimeout(nullptr, 300ms), v1::EmptyRequest());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error_code(), grpc::DEADLINE_EXCEEDED);
  EXPECT_FALSE(late.sent);
  EXPECT_EQ(service.healthCalls, before);
  stuck = false;
  server->Shutdown(std::chrono::system_clock::now());
}

TEST(ClientLinkTest, AProgramThatDropsEveryConnectionIsReportedOnceAndNamed) {
  // A plain listener of our own user that is no backend: it closes each connection at once.
  int port = 0;
  const int listener = velmo::testing::ListenLoopback(0, &port);
  ASSERT_GE(listener, 0);
  std::atomic<int> accepted{0};
  std::thread closer([&] {
    for (;;) {
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      ++accepted;
      ::close(conn);
    }
  });
  std::mutex mu;
  std::vector<LinkState> reports;
  {
    auto client = Client::Dial(nullptr, "127.0.0.1:" + std::to_string(port), 2s);
    ASSERT_TRUE(client);
    (*client)->SetLinkHandler([&](const LinkState& link) {
      std::lock_guard lock(mu);
      reports.push_back(link);
    });
    const std::string named = "The program on the backend port " + std::to_string(port) + " (pid " +
                              std::to_string(::getpid()) + " (";
    std::string said;
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto reply = (*client)->HealthCheck(nullptr, v1::EmptyRequest());
          said = reply ? "answered" : reply.error().error_message();
          return said.rfind(named, 0) == 0;
        },
        10s))
        << said;
    EXPECT_NE(said.find("closed the connection without answering"), std::string::npos) << said;
    // A while of the same: no flood of reports, and the connections come at the linker's pace.
    std::this_thread::sleep_for(3s);
    std::printf("connections taken by the program in about 3 s: %d\n", accepted.load());
  }
  ::shutdown(listener, SHUT_RDWR);
  closer.join();
  ::close(listener);
  std::lock_guard lock(mu);
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) EXPECT_NE(r.phase, LinkPhase::Verified);
  EXPECT_LE(reports.size(), 2u);
}

// A backend the server started is reached over its private socket, and only when the socket's
// folder is this user's alone and its listener the started process; the TCP port (here with
// nothing on it) is not used at all.
TEST(ClientTrustTest, AStartedBackendIsReachedOnlyOverItsOwnPrivateSocket) {
  struct Case {
    const char* name;
    mode_t folderMode;
    bool ourPid;
    bool answers;
  } cases[] = {
      {"private folder, our listener", 0700, true, true},
      {"folder others may enter", 0755, true, false},
      {"another process's listener", 0700, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = ::testing::TempDir() + "/velmo-link-XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    const std::string socket = folder + "/rpc.sock";
    FakeService service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    auto client = Client::Dial(nullptr, "127.0.0.1:" + std::to_string(FreePort()), 2s, [&] {
      return ExpectedBackend{c.ourPid ? ::getpid() : 1, socket};
    });
    ASSERT_TRUE(client);
    auto reply = (*client)->HealthCheck(nullptr, v1::EmptyRequest());
    EXPECT_EQ(reply.has_value(), c.answers) << (reply ? "" : StatusText(reply.error()));
    EXPECT_EQ(reply.sent, c.answers);
    EXPECT_EQ(service.healthCalls, c.answers ? 1 : 0);
    server->Shutdown(std::chrono::system_clock::now());
    std::filesystem::remove_all(folder);
  }
}

TEST(ClientTrustTest, OnlyListenersThatCouldTakeTheConnectionCount) {
  if (!velmo::testing::OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  struct Case {
    const char* ip;
    int v6only;
    bool blocks;
  };
  const Case cases[] = {
      {"127.0.0.2", -1, false}, {"::1", -1, false},    {"::", 1, false},
      {"::", 0, true},          {"0.0.0.0", -1, true}, {"127.0.0.1", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " v6only " + std::to_string(c.v6only));
    const int port = FreePort();
    velmo::testing::NobodyListener other(port, c.ip, c.v6only);
    if (!other.ok()) {
      ASSERT_NE(std::string(c.ip).find(':'), std::string::npos) << "could not listen";
      continue;  // a machine without IPv6
    }
    auto checked = CheckBackendListeners(port, "127.0.0.1", {});
    if (c.blocks) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().stranger, velmo::testing::NobodyUid());
      continue;
    }
    // Not in the way: our own backend binds 127.0.0.1 beside it and is sent calls.
    FakeService service;
    auto server = serve(service, port);
    ASSERT_TRUE(server);
    auto client = Client::Dial(nullptr, "127.0.0.1:" + std::to_string(port), 10s);
    ASSERT_TRUE(client);
    EXPECT_TRUE(answers(**client));
    server->Shutdown(std::chrono::system_clock::now());
  }
}

TEST(ClientDialTest, ABackendOnAnotherMachineIsRefusedBeforeAnyConnection) {
  auto remote = Client::Dial(nullptr, "192.0.2.1:50051", 1s);
  ASSERT_FALSE(remote);
  EXPECT_NE(remote.error().message.find("is another machine (192.0.2.1)"), std::string::npos)
      << remote.error().message;
}

TEST(ClientDialTest, EmptyAddressIsAnError) { EXPECT_FALSE(Client::Dial(nullptr, "", 1s)); }

}  // namespace
}  // namespace velmo::pythonclient
