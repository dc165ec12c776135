/*
 * Decides whether the backend on a port may be talked to. LocalBackendAddresses turns the host
 * into numeric addresses and refuses one that leads off this machine. CheckBackendListeners takes
 * a numeric address and requires that the listeners a connection to it could reach belong to this
 * user and, if a child process is expected, are held by it. DescribePortHolder only words a
 * message about who has the port and decides nothing.
 */
#include "pythonclient/backend_check.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/socket_owner.h"

namespace velmo::pythonclient {

std::string PortHeldByStranger(uid_t uid) {
  return fmt::format(
      "The backend port is held by another user's program (uid {}); nothing was sent", uid);
}

// Leaves the middle field empty, where the refusal of another user's listener carries the uid, so
// the two kinds of failure can be told apart.
std::unexpected<Distrust> NotVerifiedYet(std::string detail) {
  return std::unexpected(Distrust{kBackendRestarting, std::nullopt, std::move(detail)});
}

namespace {

// Gives the empty text for a family other than IPv4 and IPv6, which LocalBackendAddresses uses to
// skip such entries.
std::string numeric(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

// Reads whatever is not AF_INET as IPv6, so the caller must have ruled out other families.
bool loopbackOrWildcard(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (ip >> 24) == 127 || ip == INADDR_ANY;
  }
  const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&ip)) return ip.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip);
}

// The addresses of this machine's own interfaces, numeric.
std::vector<std::string> ownAddresses() {
  std::vector<std::string> own;
  ifaddrs* list = nullptr;
  // An empty list makes the caller stricter: only loopback and wildcard addresses are then
  // accepted.
  if (::getifaddrs(&list) != 0) return own;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (i->ifa_addr != nullptr &&
        (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6)) {
      own.push_back(numeric(i->ifa_addr));
    }
  }
  ::freeifaddrs(list);
  return own;
}

}  // namespace

base::Result<std::vector<std::string>> LocalBackendAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Fail(fmt::format("PYTHON_GRPC_HOST {}: {}", host, ::gai_strerror(rc)));
  }
  std::vector<std::string> addresses;
  std::vector<std::string> own;
  std::string elsewhere;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    std::string ip = numeric(a->ai_addr);
    if (ip.empty()) continue;
    // A connection to a wildcard address reaches this machine's loopback.
    if (ip == "0.0.0.0") ip = "127.0.0.1";
    if (ip == "::") ip = "::1";
    if (!loopbackOrWildcard(a->ai_addr)) {
      // The interfaces are listed only once an address needs them, so a plain loopback host never
      // asks for them.
      if (own.empty()) own = ownAddresses();
      if (std::find(own.begin(), own.end(), ip) == own.end()) {
        // A single foreign address refuses the host, even beside local ones. The loop is left by
        // break, not return, so that found is still freed.
        elsewhere = ip;
        break;
      }
    }
    if (std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) {
      addresses.push_back(ip);
    }
  }
  ::freeaddrinfo(found);
  if (!elsewhere.empty()) {
    return base::Fail(fmt::format(
        "PYTHON_GRPC_HOST {} is another machine ({}): the backend link is neither encrypted nor "
        "authenticated, so Velmo uses only a backend on this machine; set PYTHON_GRPC_HOST to "
        "127.0.0.1 and run the backend here",
        host, elsewhere));
  }
  if (addresses.empty()) return base::Fail(fmt::format("PYTHON_GRPC_HOST {}: no address", host));
  return addresses;
}

std::expected<std::vector<ino_t>, Distrust> CheckBackendListeners(int port,
                                                                  const std::string& targetIp,
                                                                  const ExpectedBackend& expected) {
  auto listeners = platform::TcpListeners(port);
  if (!listeners) return NotVerifiedYet(listeners.error().message);
  const uid_t self = platform::CurrentUser();
  std::vector<ino_t> inodes;
  for (const auto& listener : *listeners) {
    if (!platform::CouldTakeConnection(listener, targetIp)) continue;
    if (listener.uid != self) {
      return std::unexpected(Distrust{
          PortHeldByStranger(listener.uid), listener.uid,
          fmt::format("port {} is held by another user's process (uid {})", port, listener.uid)});
    }
    // With a childPid of 0 or less, ownership by this user is enough. Otherwise the child must
    // hold each reachable listener, because another program of the same user could have taken the
    // port.
    if (expected.childPid > 0) {
      auto held = platform::ProcessHoldsSocket(expected.childPid, listener.inode);
      if (!held) return NotVerifiedYet(held.error().message);
      if (!*held) {
        return NotVerifiedYet(
            fmt::format("port {} is not held by the backend process {}", port, expected.childPid));
      }
    }
    inodes.push_back(listener.inode);
  }
  // No reachable listener means that nothing was checked, so this is a failure and not an empty
  // success.
  if (inodes.empty()) {
    return NotVerifiedYet(fmt::format("nothing listens on {} port {}", targetIp, port));
  }
  // The kernel's list has no fixed order; sorted, two results for the same sockets compare equal.
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

std::string DescribePortHolder(int port, const std::string& targetIp) {
  auto listeners = platform::TcpListeners(port);
  if (listeners) {
    for (const auto& listener : *listeners) {
      if (listener.uid != platform::CurrentUser() ||
          !platform::CouldTakeConnection(listener, targetIp)) {
        continue;
      }
      // When no holder can be found, the next listener is tried; the general text at the end also
      // covers a failed listing.
      if (auto holder = platform::FindSocketHolder(listener.inode)) {
        return fmt::format("pid {} ({})", holder->pid,
                           holder->program.empty() ? "unknown program" : holder->program);
      }
    }
  }
  return "an unknown program";
}

}  // namespace velmo::pythonclient
