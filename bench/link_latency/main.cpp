// The server's own RPC client against one running backend, reached both ways: over its TCP port
// (relayed by the backend's connection front) and over its private Unix socket (as the server
// reaches a backend it started). Alternates the two so the machine's load falls on both alike and
// prints p50, p90 and mean per way for a small call and a large reply.
// Usage: link_latency HOST:PORT SOCKET_PATH BACKEND_PID [SMALL_CALLS] [LARGE_CALLS]
// (bench/backend/link_latency.py --cpp starts the backend and runs this)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "pythonclient/client.h"

using velmo::pythonclient::Client;
using velmo::pythonclient::ExpectedBackend;
using namespace std::chrono_literals;

namespace {

void summary(const char* way, const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const double mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  std::printf("%-20s %-6s p50 %8.0f us   p90 %8.0f us   mean %8.0f us\n", way, what,
              us[us.size() / 2], us[us.size() * 9 / 10], mean);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HOST:PORT SOCKET_PATH BACKEND_PID [SMALL] [LARGE]\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1], socket = argv[2];
  const int pid = std::atoi(argv[3]);
  const int small = argc > 4 ? std::atoi(argv[4]) : 2000;
  const int large = argc > 5 ? std::atoi(argv[5]) : 100;
  struct Way {
    const char* name;
    std::unique_ptr<Client> client;
    std::vector<double> small, large;
  } ways[] = {{"tcp port (relayed)", nullptr, {}, {}}, {"private socket", nullptr, {}, {}}};
  for (auto& way : ways) {
    const bool viaSocket = &way != &ways[0];
    auto dialed = Client::Dial(nullptr, address, 60s, [&, viaSocket] {
      return viaSocket ? ExpectedBackend{pid, socket} : ExpectedBackend{};
    });
    if (!dialed) {
      std::fprintf(stderr, "dial: %s\n", dialed.error().message.c_str());
      return 1;
    }
    way.client = std::move(*dialed);
  }
  velmo::v1::SearchDocumentsRequest search;
  search.set_query("harbour");
  search.set_top_k(100);
  search.set_score_threshold(0.0);
  auto time = [](const std::function<Client::Reply()>& call, std::vector<double>& into, int n) {
    for (int i = 0; i < n; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto reply = call();
      const auto took = std::chrono::steady_clock::now() - start;
      if (!reply) {
        std::fprintf(stderr, "call failed: %s\n", reply.error().error_message().c_str());
        std::exit(1);
      }
      into.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
  };
  const auto size = ways[1].client->SearchDocuments(nullptr, search);
  if (!size) return 1;
  std::printf("large reply: SearchDocuments, %.1f MB\n", size->ByteSizeLong() / 1e6);
  for (int round = 0; round < 10; ++round) {
    for (auto& way : ways) {
      time([&] { return way.client->GetSupportedFormats(nullptr); }, way.small, small / 10);
      time([&] { return way.client->SearchDocuments(nullptr, search); }, way.large, large / 10);
    }
  }
  for (auto& way : ways) {
    summary(way.name, "small", way.small);
    summary(way.name, "~3 MB", way.large);
  }
  return 0;
}
