// Who owns a TCP socket on this machine, as the kernel reports it. A loopback peer is a socket
// of this machine, so its owner tells which local user is on the other end of a connection;
// a listener's owner tells who answers on a port. Linux asks the socket diagnostics interface
// (NETLINK_SOCK_DIAG); each call opens, uses and closes one netlink socket, nothing is kept.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::platform {

struct TcpEndpoint {
  std::string ip;  // numeric, IPv4 or IPv6 (an IPv4-mapped IPv6 address counts as IPv4)
  int port = 0;
};

// The owner of the socket whose own end is `self` and whose other end is `other`; for the peer
// of an accepted connection: self = the peer's address, other = the server's. Fails when no
// process holds such a socket on this machine (a remote peer, or one closed already: the record
// the kernel keeps of a closed end names no owner) or the kernel will not say.
base::Result<uid_t> TcpSocketOwner(const TcpEndpoint& self, const TcpEndpoint& other);

// A socket listening on a port: who owns it, which open file it is, and where it listens.
struct TcpListener {
  uid_t uid = 0;
  ino_t inode = 0;
  std::string ip;       // numeric; "0.0.0.0" or "::" for a wildcard
  bool v6only = false;  // an IPv6 wildcard that takes no IPv4 connections
};

// Every socket listening on the port (any address, IPv4 or IPv6), in no particular order.
base::Result<std::vector<TcpListener>> TcpListeners(int port);

// Whether a connection to `targetIp` (numeric) on the listener's port could reach it: a
// listener on that very address, on the wildcard of its family, or on the IPv6 wildcard without
// IPV6_V6ONLY for an IPv4 target. An IPv4-mapped IPv6 address counts as IPv4 on either side.
bool CouldTakeConnection(const TcpListener& listener, const std::string& targetIp);

// The process holding a socket (by inode) among those whose open files this process may read,
// and its program name (/proc/PID/comm).
struct SocketHolder {
  int pid = 0;
  std::string program;
};
std::optional<SocketHolder> FindSocketHolder(ino_t inode);

// Whether the socket with this inode is among the open files of the process (/proc/PID/fd).
// Fails when the process is gone or its files cannot be read.
base::Result<bool> ProcessHoldsSocket(int pid, ino_t inode);

// Passes when no listener that a connection to `host` on the port could reach belongs to
// another user; else fails with "port N is held by another user's process (uid U)", or with
// why it could not tell. `host` is a name or a numeric address; every address it resolves to
// counts. For a caller about to talk to whatever answers there: a stranger listening where the
// connection never goes (another loopback address, the other family) is none of its concern.
base::Status CheckListenerIsOurs(int port, const std::string& host);
// The same for addresses already resolved (numeric); `stranger`, when given, is set when the
// failure is another user's listener rather than not being able to tell.
base::Status CheckListenersAreOurs(int port, const std::vector<std::string>& targets,
                                   bool* stranger = nullptr);

// The effective user of this process: the owner its sockets and files get.
uid_t CurrentUser();

}  // namespace velmo::platform
