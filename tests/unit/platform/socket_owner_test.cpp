/*
 * Checks, against real kernel sockets, how a TCP port or connection is traced back to a user and a
 * process. Most tests build a Connection, which records the address and port of both ends, and
 * hand those to the lookups under test. Where a process is asked about, the inode that fstat gives
 * for a listening descriptor links the listener to its holder. Cases with another user's listener
 * run only when the test can act as nobody, and IPv6 cases are passed over on machines without it.
 */
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/other_user.h"

namespace velmo::platform {
namespace {

// A loopback listener, a client connected to it and the accepted end, of one address family.
struct Connection {
  // accepted is the last descriptor to be set, so accepted >= 0 tells a test that every earlier
  // step worked. The destructor closes only what is not -1.
  int listener = -1, client = -1, accepted = -1;
  TcpEndpoint client_end, server_end;

  // A constructor cannot return an error, so a failed step just returns early and leaves accepted
  // at -1 and both ends unset. Callers must check accepted before they use the ends.
  explicit Connection(int family) {
    const char* ip = family == AF_INET ? "127.0.0.1" : "::1";
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      inet_pton(AF_INET, ip, &v4->sin_addr);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip, &v6->sin6_addr);
      length = sizeof(sockaddr_in6);
    }
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is still zero here, so the kernel picks a free one. getsockname then writes the
    // chosen port back into address, which the connect below relies on.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    // One thread is enough: the kernel completes the handshake into the listener's queue, so
    // connect returns before anyone accepts.
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // An accepted socket keeps its listener's port, so the listener can be asked for the server
    // end. The client's port exists only once connect has assigned one.
    server_end = {ip, Port(listener)};
    client_end = {ip, Port(client)};
  }
  ~Connection() {
    for (int fd : {accepted, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Reads the family from the kernel's answer, so one helper serves both kinds of socket, and
  // returns the port in host byte order.
  static int Port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET
               ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
               : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
};

TEST(SocketOwnerTest, FindsTheOwnerOfEitherEndOfALoopbackConnection) {
  for (int family : {AF_INET, AF_INET6}) {
    Connection c(family);
    if (c.accepted < 0) {
      // Only IPv6 may be missing: when the IPv4 connection fails, this assertion ends the test.
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback connection";
      continue;  // a machine without IPv6 loopback
    }
    // The first argument is the end whose owner is asked for, the second its peer. Each end is a
    // socket of its own, so the swapped call below looks up a different one.
    auto client = TcpSocketOwner(c.client_end, c.server_end);
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ(*client, CurrentUser());
    auto server = TcpSocketOwner(c.server_end, c.client_end);
    ASSERT_TRUE(server) << server.error().message;
    EXPECT_EQ(*server, CurrentUser());
  }
  // The way an IPv6 listener names an IPv4 peer.
  Connection v4(AF_INET);
  ASSERT_GE(v4.accepted, 0);
  auto mapped = TcpSocketOwner({"::ffff:127.0.0.1", v4.client_end.port},
                               {"::ffff:127.0.0.1", v4.server_end.port});
  ASSERT_TRUE(mapped) << mapped.error().message;
  EXPECT_EQ(*mapped, CurrentUser());
}

TEST(SocketOwnerTest, NoSocketAProcessHoldsIsAnError) {
  Connection c(AF_INET);
  ASSERT_GE(c.accepted, 0);
  // The kernel's exact lookup would fall back to the listener on the asked port.
  EXPECT_FALSE(TcpSocketOwner({"127.0.0.1", c.server_end.port}, {"127.0.0.1", 1}));
  // Text that does not parse as an address must come back as an error too.
  EXPECT_FALSE(TcpSocketOwner({"not an address", c.client_end.port}, c.server_end));
  EXPECT_FALSE(TcpSocketOwner({"::1", c.client_end.port}, c.server_end));  // families differ

  // A client that closed first lingers as a time-wait record, which reports uid 0 for anyone.
  ::close(c.client);
  ::close(c.accepted);
  // Without this the destructor would close the same numbers again, which by then may belong to
  // other descriptors.
  c.client = c.accepted = -1;
  auto gone = TcpSocketOwner(c.client_end, c.server_end);
  ASSERT_FALSE(gone) << "owner " << *gone;
  // Comparing the text pins the reason, so a lookup that failed for some other cause does not
  // pass.
  EXPECT_EQ(gone.error().message, "socket diagnostics: no open socket at that end");
}

// Only a listener of another user that a connection to the host could reach is a concern: on
// the host's address itself or a wildcard, not on another loopback address or the other family.
TEST(SocketOwnerTest, AListenerIsOursUnlessAnotherUsersCouldTakeTheConnection) {
  Connection c(AF_INET);
  ASSERT_GE(c.accepted, 0);
  EXPECT_TRUE(CheckListenerIsOurs(c.server_end.port, "127.0.0.1"));
  EXPECT_TRUE(CheckListenerIsOurs(c.client_end.port, "127.0.0.1"));  // connected, not listening
  // Names under .invalid never resolve, so this exercises a host whose addresses cannot be found:
  // the answer must be an error, not a pass.
  auto unknown = CheckListenerIsOurs(c.server_end.port, "no-such-host.invalid");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("cannot tell who holds port "))
      << unknown.error().message;

  // Placed after the checks that need no second user, so those still run without root.
  if (!velmo::testing::OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  struct Case {
    const char* listener;
    const char* host;
    bool theirs;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true}, {"127.0.0.1", "::1", false},       {"::1", "::1", true},
      {"::1", "127.0.0.1", false},      {"127.0.0.2", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listener) + " asked for " + c.host);
    const int port = velmo::testing::FreePort();
    velmo::testing::NobodyListener other(port, c.listener);
    ASSERT_TRUE(other.ok());
    auto ours = CheckListenerIsOurs(port, c.host);
    EXPECT_EQ(!ours, c.theirs);
    if (!ours) {
      EXPECT_EQ(ours.error().message, "port " + std::to_string(port) +
                                          " is held by another user's process (uid " +
                                          std::to_string(*velmo::testing::NobodyUid()) + ")");
    }
  }
}

TEST(SocketOwnerTest, ListenersAreNamedByOwnerAndOpenFileAndFoundAmongAProcesssFiles) {
  Connection c(AF_INET);
  ASSERT_GE(c.accepted, 0);
  struct stat st {};
  // The inode of the socket identifies it both in the kernel's listing and among a process's open
  // files.
  ASSERT_EQ(::fstat(c.listener, &st), 0);
  auto listeners = TcpListeners(c.server_end.port);
  ASSERT_TRUE(listeners) << listeners.error().message;
  ASSERT_EQ(listeners->size(), 1u) << "the accepted and the client end are no listeners";
  EXPECT_EQ((*listeners)[0].uid, CurrentUser());
  EXPECT_EQ((*listeners)[0].inode, st.st_ino);
  // A port without a listener gives an empty list, not an error.
  auto none = TcpListeners(c.client_end.port);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto mine = ProcessHoldsSocket(::getpid(), st.st_ino);
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_TRUE(*mine);
  // Another process, without the socket: a child that holds only its own descriptors.
  int hold[2];
  // The pipe keeps the child alive: it blocks in read until the parent closes the write end, then
  // sees end of file and exits.
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Moves the read end to 3 so that everything from 4 up can be closed. That must include the
    // child's own copy of the write end, or its read would never see end of file.
    if (hold[0] != 3) ::dup2(hold[0], 3);
    ::closefrom(4);
    char byte;
    (void)::read(3, &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  // Until the child has closed what it inherited, its table still names the listener.
  bool seen_without = false;
  // Polls for about two seconds at most, 200 rounds of 10 ms.
  for (int i = 0; i < 200 && !seen_without; ++i) {
    auto other = ProcessHoldsSocket(child, st.st_ino);
    ASSERT_TRUE(other) << other.error().message;
    seen_without = !*other;
    if (!seen_without) ::usleep(10000);
  }
  EXPECT_TRUE(seen_without);
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
  // A process that is gone cannot tell.
  EXPECT_FALSE(ProcessHoldsSocket(child, st.st_ino));
}

TEST(SocketOwnerTest, ListenersTellWhereTheyListenAndWhichConnectionsTheyCouldTake) {
  // Real listeners: the address and the IPv6-only flag come from the kernel.
  struct Bound {
    const char* ip;
    int v6only;
    const char* reported;
    bool reportedV6only;  // the kernel makes a specific IPv6 address IPv6-only by itself
  };
  const Bound bound[] = {{"127.0.0.2", -1, "127.0.0.2", false},
                         {"::1", -1, "::1", true},
                         {"::", 1, "::", true},
                         {"::", 0, "::", false}};
  for (const auto& b : bound) {
    SCOPED_TRACE(b.ip);
    const int port = velmo::testing::FreePort();
    const int fd = velmo::testing::ListenAt(b.ip, port, b.v6only);
    if (fd < 0) {
      // A colon marks an IPv6 address. Failing to listen on an IPv4 one fails the test.
      ASSERT_NE(std::string(b.ip).find(':'), std::string::npos);
      continue;  // a machine without IPv6
    }
    auto listeners = TcpListeners(port);
    ::close(fd);
    ASSERT_TRUE(listeners) << listeners.error().message;
    ASSERT_EQ(listeners->size(), 1u);
    EXPECT_EQ((*listeners)[0].ip, b.reported);
    EXPECT_EQ((*listeners)[0].v6only, b.reportedV6only);
  }

  struct Case {
    const char* listener;
    bool v6only;
    const char* target;
    bool takes;
  };
  const Case cases[] = {
      {"127.0.0.1", false, "127.0.0.1", true},
      {"127.0.0.2", false, "127.0.0.1", false},
      {"0.0.0.0", false, "127.0.0.1", true},
      {"0.0.0.0", false, "::1", false},
      {"::1", false, "127.0.0.1", false},
      {"::1", false, "::1", true},
      {"::", false, "127.0.0.1", true},  // dual-stack wildcard
      {"::", true, "127.0.0.1", false},
      {"::", true, "::1", true},
      {"::ffff:127.0.0.1", false, "127.0.0.1", true},
      {"127.0.0.1", false, "::ffff:127.0.0.1", true},
      {"192.0.2.7", false, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    // Owner and inode are the same in each case, so only the address and the flag can change the
    // result.
    TcpListener l{CurrentUser(), 1, c.listener, c.v6only};
    EXPECT_EQ(CouldTakeConnection(l, c.target), c.takes)
        << c.listener << (c.v6only ? " (v6only)" : "") << " for " << c.target;
  }
}

TEST(SocketOwnerTest, TheHolderOfAListenerIsNamedByPidAndProgram) {
  int port = 0;
  const int fd = velmo::testing::ListenLoopback(0, &port);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Only the inode is given, so the holder has to be found without knowing its pid. This must run
  // while fd is open; the same inode is asked for again after the close.
  auto holder = FindSocketHolder(st.st_ino);
  ::close(fd);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_FALSE(holder->program.empty());
  EXPECT_FALSE(FindSocketHolder(st.st_ino)) << "closed: nobody holds it";
}

}  // namespace
}  // namespace velmo::platform
