// A console on a router in a throwaway installation folder, with a real RPC client talking to
// the in-process fake backend. serve() sends a request through the router, as the HTTP server
// would, and gives the response.
#pragma once

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "http/router.h"
#include "logging/logger.h"
#include "metrics/collector.h"
#include "pythonclient/client.h"
#include "support/fake_backend.h"
#include "webui/frame/console.h"
#include "webui/frame/console_routes.h"

namespace velmo::webui::testing {

// A backend reply with the structured object given as JSON text (none when empty).
inline velmo::v1::ToolResponse toolReply(const std::string& structuredJson,
                                         const std::string& text = "") {
  velmo::v1::ToolResponse r;
  r.set_text(text);
  if (!structuredJson.empty()) {
    EXPECT_TRUE(
        google::protobuf::util::JsonStringToMessage(structuredJson, r.mutable_structured()).ok())
        << structuredJson;
  }
  return r;
}

class ConsoleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    root = std::filesystem::path(::testing::TempDir()) /
           ("velmo-console-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    std::filesystem::create_directories(root / "web" / "static");
    cfg.RootDir = root.string();
    cfg.PythonGRPCTimeout = std::chrono::seconds(10);
    auto dialed = pythonclient::Client::Dial(base::Context::Background(), backend.address(),
                                             cfg.PythonGRPCTimeout);
    ASSERT_TRUE(dialed);
    client = std::move(*dialed);
    console = std::make_unique<Console>(Console{*client, collector, cfg, logger, nullptr, {}});
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // Registers the routes under test; call once per test, before serve().
  template <class Add>
  void addRoutes(Add add) {
    ConsoleRoutes routes(router, *console);
    add(routes);
    ASSERT_TRUE(routes.status());
  }

  http::Response serve(const std::string& method, const std::string& target,
                       std::map<std::string, std::string> headers = {}, std::string body = "") {
    http::Request req;
    req.method = method;
    req.target = target;
    const auto query = target.find('?');
    req.path = target.substr(0, query);
    if (query != std::string::npos) {
      http::ParseQuery(target.substr(query + 1), req.params);
    }
    req.remote_addr = "127.0.0.1";
    for (auto& [name, value] : headers) req.headers.emplace(name, value);
    req.body = std::move(body);
    http::Response res;
    router.ServeHTTP(req, res);
    // A reply sent from a file: its body is what the server would send, the whole file.
    if (res.file_) {
      res.body.assign(res.file_->size(), '\0');
      const auto got = ::pread(res.file_->fd(), res.body.data(), res.body.size(), 0);
      res.body.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    return res;
  }

  std::filesystem::path root;
  config::Config cfg;
  velmo::testing::FakeBackend backend;
  std::unique_ptr<pythonclient::Client> client;
  metrics::Collector collector;
  logging::Logger logger;
  std::unique_ptr<Console> console;
  http::Router router;
};

}  // namespace velmo::webui::testing
