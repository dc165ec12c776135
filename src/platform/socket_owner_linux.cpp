/*
 * Asks the kernel over netlink which TCP sockets exist and who owns them, and reads /proc to tie a
 * socket to a process. Ask carries each request and hands the records to a callback:
 * TcpSocketOwner looks up one exact connection, TcpListeners dumps the listeners of each family.
 * CheckListenersAreOurs passes that list through CouldTakeConnection and refuses a reachable
 * listener of another user. The inode in a listener's record is the key that ProcessHoldsSocket
 * and FindSocketHolder search for in /proc. An answer describes the moment of the call, and
 * sockets may change right after it.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/socket_owner.h"

namespace velmo::platform {

namespace {

// An IPv4 address fills words[0] alone and leaves the rest zero; the wildcard test in
// CouldTakeConnection relies on that.
struct Address {
  int family = AF_INET;
  uint32_t words[4] = {};  // network order, as inet_diag_sockid holds it
};

std::optional<Address> ParseAddress(const std::string& ip) {
  Address a;
  in6_addr v6{};
  if (inet_pton(AF_INET, ip.c_str(), a.words) == 1) return a;
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // Such a peer's socket is an IPv4 one, and the kernel files it under IPv4.
    std::memcpy(a.words, &v6.s6_addr[12], 4);
    return a;
  }
  a.family = AF_INET6;
  std::memcpy(a.words, &v6, 16);
  return a;
}

// Closes the descriptor when it leaves scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the error number as a value, so the calls made while building the text cannot change it.
base::Error Errno(std::string_view what, int err) {
  return base::Error(fmt::format("socket diagnostics: {}: {}", what, std::strerror(err)));
}

// The attributes that follow a socket record.
struct Attributes {
  // Points into the receive buffer of Ask, so it must not be kept after the callback returns.
  const rtattr* first = nullptr;
  int length = 0;
};

// Sends one request and hands every socket record of the answer to `each`; false from it stops.
// An exact lookup that finds nothing ends with ENOENT.
base::Status Ask(const inet_diag_req_v2& request, bool dump,
                 const std::function<bool(const inet_diag_msg&, Attributes)>& each) {
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return std::unexpected(Errno("socket", errno));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  // The 16-byte netlink header already meets netlink's 4-byte alignment, so the body lies right
  // behind it, where the kernel looks for it.
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // With NLM_F_DUMP the kernel lists the sockets that fit the family, protocol and state mask;
  // without it, it looks up the one socket that request.id names.
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.body = request;
  sockaddr_nl kernel{};
  // nl_pid stays 0, which is the kernel's own address.
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return std::unexpected(Errno("send", errno));
  }
  // The bytes are read in place as nlmsghdr records, hence the alignment. A dump can span several
  // datagrams and each recv takes one, so the outer loop goes on until the end mark.
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t got = ::recv(sock.fd, buffer, sizeof(buffer), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("receive", errno));
    }
    if (got == 0) return {};
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    // One datagram may carry several messages; NLMSG_NEXT steps by the aligned length and lowers
    // left until no whole message remains.
    for (size_t left = static_cast<size_t>(got); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return {};
      if (header->nlmsg_type == NLMSG_ERROR) {
        // The kernel sends the error negated, so -ENOENT becomes ENOENT here; 0 is a plain
        // acknowledgement and no failure.
        int err = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(header))->error;
        if (err == 0) return {};
        return std::unexpected(Errno("lookup", err));
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* record = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // Attributes begin behind the record, and their length is what the message has beyond header
      // and record. With a 16-byte header and a 72-byte record, a message of 96 bytes leaves 96 -
      // 88 = 8 bytes of attributes.
      Attributes attributes{reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(record) +
                                                            NLMSG_ALIGN(sizeof(inet_diag_msg))),
                            static_cast<int>(header->nlmsg_len) -
                                static_cast<int>(NLMSG_LENGTH(NLMSG_ALIGN(sizeof(inet_diag_msg))))};
      // Stopping early counts as success; closing the socket discards whatever has not been read.
      if (!each(*record, attributes)) return {};
    }
    // An exact lookup answers in one message, without an end mark.
    if (!dump) return {};
  }
}

}  // namespace

base::Result<uid_t> TcpSocketOwner(const TcpEndpoint& self, const TcpEndpoint& other) {
  auto selfAddress = ParseAddress(self.ip);
  auto otherAddress = ParseAddress(other.ip);
  // A request carries a single family for both ends, so a mixed pair cannot name a connection and
  // is turned away before the kernel is asked.
  if (!selfAddress || !otherAddress || selfAddress->family != otherAddress->family) {
    return base::Fail(fmt::format("socket diagnostics: no socket for {} → {}", self.ip, other.ip));
  }
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<uint8_t>(selfAddress->family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  // The request is written from the side of the wanted socket: its own port and address are the
  // source. Swapping self and other would ask about the opposite end, which may have a different
  // owner.
  request.id.idiag_sport = htons(static_cast<uint16_t>(self.port));
  request.id.idiag_dport = htons(static_cast<uint16_t>(other.port));
  std::memcpy(request.id.idiag_src, selfAddress->words, sizeof(request.id.idiag_src));
  std::memcpy(request.id.idiag_dst, otherAddress->words, sizeof(request.id.idiag_dst));
  // A cookie would pin the lookup to one particular socket; these values let addresses and ports
  // decide alone.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // Kept apart from held so that no record at all and a record without an open socket give
  // different errors.
  std::optional<uid_t> owner;
  bool held = false;
  auto asked = Ask(request, false, [&](const inet_diag_msg& found, Attributes) {
    // The kernel's exact lookup falls back to a listener on the port, and a closed end lingers
    // as a bare time-wait record that reports uid 0: only a socket a process still holds (it
    // has an inode) tells who is on the other end.
    held = found.idiag_inode != 0 && found.idiag_state != TCP_LISTEN;
    owner = found.idiag_uid;
    return false;
  });
  // Tested first because a failed lookup, such as ENOENT, never ran the callback and left owner
  // empty.
  if (!asked) return std::unexpected(asked.error());
  if (!owner) return base::Fail("socket diagnostics: no answer");
  if (!held) return base::Fail("socket diagnostics: no open socket at that end");
  return *owner;
}

base::Result<std::vector<TcpListener>> TcpListeners(int port) {
  std::vector<TcpListener> found;
  // Two dumps are needed, since one request covers one family.
  for (int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<uint8_t>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    // The mask has one bit per TCP state; TCP_LISTEN is 10, so this is 0x400 and leaves connected
    // sockets out of the dump.
    request.idiag_states = 1u << TCP_LISTEN;
    auto asked = Ask(request, true, [&](const inet_diag_msg& listener, Attributes attributes) {
      // The request names no port, so listeners on other ports arrive too and are dropped here.
      // Returning true asks for the next record.
      if (ntohs(listener.id.idiag_sport) != port) return true;
      TcpListener entry{listener.idiag_uid, static_cast<ino_t>(listener.idiag_inode), "", false};
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(listener.idiag_family, listener.id.idiag_src, text, sizeof text);
      entry.ip = text;
      int left = attributes.length;
      for (const rtattr* a = attributes.first; left > 0 && RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        // The flag comes as a one-byte attribute, and the payload size is checked before that byte
        // is read. Without the attribute v6only stays false, so an IPv6 wildcard is taken to
        // accept IPv4 as well.
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
          entry.v6only = *static_cast<const uint8_t*>(RTA_DATA(a)) != 0;
        }
      }
      found.push_back(std::move(entry));
      return true;
    });
    // A machine without IPv6 has nothing to list for it.
    if (!asked && family == AF_INET) return std::unexpected(asked.error());
  }
  return found;
}

bool CouldTakeConnection(const TcpListener& listener, const std::string& targetIp) {
  auto target = ParseAddress(targetIp);
  auto bound = ParseAddress(listener.ip);
  if (!target || !bound) return false;
  auto isZero = [](const Address& a) {
    return a.words[0] == 0 && a.words[1] == 0 && a.words[2] == 0 && a.words[3] == 0;
  };
  // Must come before the comparison of families, which would turn away an IPv4 target that the
  // IPv6 wildcard can take.
  if (bound->family == AF_INET6 && isZero(*bound)) {
    // The IPv6 wildcard takes IPv4 connections too unless it was made IPv6-only.
    return target->family == AF_INET6 || !listener.v6only;
  }
  if (bound->family != target->family) return false;
  if (isZero(*bound)) return true;  // 0.0.0.0
  const size_t words = bound->family == AF_INET ? 1 : 4;
  return std::memcmp(bound->words, target->words, words * sizeof(uint32_t)) == 0;
}

std::optional<SocketHolder> FindSocketHolder(ino_t inode) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<SocketHolder> found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Process folders are whole numbers: "42" passes, while "self" gives 0 and is skipped.
    if (pid <= 0 || *end != '\0') continue;
    auto held = ProcessHoldsSocket(static_cast<int>(pid), inode);
    // A process that has ended, or whose files are closed to us, counts as no match and the search
    // goes on.
    if (!held || !*held) continue;
    // Processes can share a socket, for instance after a fork; the first one found is the answer.
    // The name is filled in only if comm can be read, so program may stay empty.
    found = SocketHolder{static_cast<int>(pid), ""};
    if (FILE* comm = std::fopen(fmt::format("/proc/{}/comm", pid).c_str(), "r")) {
      char name[64] = {};
      if (std::fgets(name, sizeof name, comm) != nullptr) {
        found->program = name;
        while (!found->program.empty() && found->program.back() == '\n') found->program.pop_back();
      }
      std::fclose(comm);
    }
    break;
  }
  ::closedir(proc);
  return found;
}

base::Result<bool> ProcessHoldsSocket(int pid, ino_t inode) {
  const std::string folder = fmt::format("/proc/{}/fd", pid);
  DIR* files = ::opendir(folder.c_str());
  if (files == nullptr) {
    return base::Fail(fmt::format("open files of process {}: {}", pid, std::strerror(errno)));
  }
  // /proc shows an open socket as a link with the text "socket:[12345]", where the number is the
  // inode.
  const std::string wanted = fmt::format("socket:[{}]", inode);
  bool held = false;
  char target[64];
  while (const dirent* entry = ::readdir(files)) {
    if (entry->d_name[0] == '.') continue;
    // readlinkat adds no ending zero, so the text is compared by its length n. A target cut at 64
    // bytes cannot match by mistake: wanted has at most 29, 9 fixed characters and 20 digits.
    ssize_t n = ::readlinkat(::dirfd(files), entry->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == wanted) {
      held = true;
      break;
    }
  }
  ::closedir(files);
  return held;
}

namespace {

// The numeric addresses of a host name (a numeric address gives itself).
base::Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Fail(fmt::format("{}: {}", host, ::gai_strerror(rc)));
  }
  std::vector<std::string> addresses;
  char text[INET6_ADDRSTRLEN];
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const void* raw =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
        ::inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace

base::Status CheckListenerIsOurs(int port, const std::string& host) {
  auto targets = ResolveHost(host);
  // A name that does not resolve must fail here: with no targets the check below would find
  // nothing to object to and pass.
  if (!targets) {
    return base::Fail(
        fmt::format("cannot tell who holds port {}: {}", port, targets.error().message));
  }
  return CheckListenersAreOurs(port, *targets);
}

base::Status CheckListenersAreOurs(int port, const std::vector<std::string>& targets,
                                   bool* stranger) {
  // Cleared first, so a failure to list the listeners leaves it false.
  if (stranger != nullptr) *stranger = false;
  auto listeners = TcpListeners(port);
  if (!listeners) {
    return base::Fail(
        fmt::format("cannot tell who holds port {}: {}", port, listeners.error().message));
  }
  for (const TcpListener& listener : *listeners) {
    // Root's listeners count as another user's too, unless this process runs as root itself.
    if (listener.uid == CurrentUser()) continue;
    for (const std::string& target : targets) {
      if (CouldTakeConnection(listener, target)) {
        if (stranger != nullptr) *stranger = true;
        return base::Fail(
            fmt::format("port {} is held by another user's process (uid {})", port, listener.uid));
      }
    }
  }
  return {};
}

uid_t CurrentUser() { return ::geteuid(); }

}  // namespace velmo::platform
