// Which host settings name this machine, where the backend can be checked before it is used.
#include "pythonclient/backend_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace velmo::pythonclient {
namespace {

// An address of one of this machine's interfaces that is not loopback, when there is one.
std::string ownInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (const ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(LocalBackendAddressesTest, OnlyThisMachineIsAccepted) {
  struct Case {
    std::string host;
    bool local;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", true}, {"127.0.0.2", true},  {"::1", true},          {"localhost", true},
      {"0.0.0.0", true},   {"192.0.2.1", false}, {"2001:db8::1", false},
  };
  if (auto own = ownInterfaceAddress(); !own.empty()) cases.push_back({own, true});
  for (const auto& c : cases) {
    auto addresses = LocalBackendAddresses(c.host);
    EXPECT_EQ(addresses.has_value(), c.local)
        << c.host << ": " << (addresses ? "" : addresses.error().message);
    if (!addresses) {
      EXPECT_NE(
          addresses.error().message.find("PYTHON_GRPC_HOST " + c.host + " is another machine"),
          std::string::npos)
          << addresses.error().message;
      EXPECT_NE(addresses.error().message.find("neither encrypted nor authenticated"),
                std::string::npos);
    }
  }
  // The address itself, numeric, is what listeners are matched against.
  auto second = LocalBackendAddresses("127.0.0.2");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<std::string>{"127.0.0.2"});
}

}  // namespace
}  // namespace velmo::pythonclient
