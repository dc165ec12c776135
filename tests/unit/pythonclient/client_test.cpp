// The client against an in-process gRPC server that counts attempts and can stall or refuse.
#include "pythonclient/client.h"

#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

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
    lastSearchQuery = req->query();
    lastSearchTopK = req->top_k();
    reply->set_text(std::string(static_cast<size_t>(req->top_k()), 'x'));
    return grpc::Status::OK;
  }
  grpc::Status IngestFile(grpc::ServerContext*, const v1::IngestFileRequest* req,
                          v1::ToolResponse* reply) override {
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
  (*client)->SetTrustHandler([&](const Client::Trust& trust) {
    std::lock_guard lock(mu);
    reports.push_back(trust.verified);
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
    std::lock_guard lock(mu);
    EXPECT_EQ(reports, (std::vector<bool>{false, true}));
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

TEST(ClientDialTest, EmptyAddressIsAnError) { EXPECT_FALSE(Client::Dial(nullptr, "", 1s)); }

}  // namespace
}  // namespace velmo::pythonclient
