"""Only the backend's own user (or root) may call it: loopback is no boundary between the users
of one machine, and a call can restore, delete or read the whole knowledge base. The caller of
a loopback connection is a socket on this machine whose owner the kernel knows; any other
caller's connection is closed as it is accepted, counted per uid, with a warning naming its uid
at most once a minute per uid.

The lookup runs once per accepted connection, on the thread that serves the port, so it must
cost the same whatever the machine's connection table holds: it asks the kernel for that one
socket (NETLINK_SOCK_DIAG, a hash lookup of tens of microseconds) and never reads the whole
table. A caller the kernel no longer lists has closed its end already: it is refused as gone."""

import ipaddress
import logging
import os
import socket
import struct
import threading
import time

_WARN_EVERY_S = 60.0
_TABLES = ("/proc/net/tcp", "/proc/net/tcp6")
_LISTEN = "0A"


def listener_owner(port: int, tables=_TABLES):
    """The uid of a socket listening on the port (any address; another user's first), or None.
    Reads the whole table: for a one-off question at start-up, never per connection."""
    owners = []
    for table in tables:
        try:
            with open(table, encoding="ascii") as lines:
                next(lines, None)  # the heading
                for line in lines:
                    fields = line.split()
                    if len(fields) >= 8 and fields[3] == _LISTEN and \
                            int(fields[1].partition(":")[2], 16) == port:
                        owners.append(int(fields[7]))
        except (FileNotFoundError, ValueError):  # no IPv6 on this machine
            continue
    strangers = [uid for uid in owners if uid != os.geteuid()]
    return (strangers or owners or [None])[0]


_NETLINK_SOCK_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NLMSG_ERROR = 2
_NOCOOKIE = 0xFFFFFFFF
_TCP_LISTEN = 10


def _diag_owner(address, port: int, server_address, server_port: int):
    """The same question asked of the kernel for the one connection between (address, port)
    and (server_address, server_port): the owner, None when no process holds such a socket;
    raises OSError when the interface is not there."""
    family = socket.AF_INET if address.version == 4 else socket.AF_INET6
    request = (struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF)
               + struct.pack("!HH", port, server_port) + address.packed.ljust(16, b"\0")
               + server_address.packed.ljust(16, b"\0") + struct.pack("=III", 0, _NOCOOKIE, _NOCOOKIE))
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, _NETLINK_SOCK_DIAG) as diag:
        diag.sendto(struct.pack("=IHHII", 16 + len(request), _SOCK_DIAG_BY_FAMILY, 1, 0, 0) + request,
                    (0, 0))
        answer = diag.recv(8192)
    if struct.unpack_from("=H", answer, 4)[0] != _SOCK_DIAG_BY_FAMILY or len(answer) < 16 + 72:
        return None  # an error record: no such socket
    state = answer[17]
    uid, inode = struct.unpack_from("=II", answer, 16 + 64)
    # As in the tables: a closed end (no inode) or a listener the lookup fell back to is no caller.
    return uid if inode and state != _TCP_LISTEN else None


_LOOPBACK = {4: ipaddress.ip_address("127.0.0.1"), 6: ipaddress.ip_address("::1")}


def caller_owner(address, port: int, server_port: int, server_address=None):
    """The owner of the caller's socket, asked of the kernel for that one connection; None
    when it lists no such socket held by a process (the caller has gone) or cannot be asked.
    server_address is the connection's own end (loopback of the caller's family unless said)."""
    if server_address is None:
        server_address = _LOOPBACK[address.version]
    if server_address.version != address.version:
        return None
    try:
        return _diag_owner(address, port, server_address, server_port)
    except OSError:
        return None


class Refusals:
    """Refused connections per uid (None: the caller had gone before it could be told), shared
    by the gates of one process; read from any thread."""

    def __init__(self):
        self._lock = threading.Lock()  # guards _counts
        self._counts: dict = {}

    def add(self, uid) -> None:
        with self._lock:
            self._counts[uid] = self._counts.get(uid, 0) + 1

    def counts(self) -> dict:
        with self._lock:
            return dict(self._counts)


class OwnerGate:
    """Tells the owner's connections from another user's. `port` is the server's bound port,
    set once it is known. `what` names what is refused in the warning ("a connection")."""

    def __init__(self, log: logging.Logger, owner: int | None = None, lookup=caller_owner,
                 clock=time.monotonic, what: str = "a connection",
                 refusals: Refusals | None = None):
        self.port = 0
        self.refusals = refusals or Refusals()
        self._log = log
        self._what = what
        self._owner = os.geteuid() if owner is None else owner
        self._lookup = lookup
        self._clock = clock
        self._lock = threading.Lock()  # guards _warned
        self._warned: dict = {}  # uid (None: unknown) -> time of its last warning

    def admits(self, address, port: int, shown: str, gone=None, local=None) -> bool:
        """Whether the caller at (address, port) belongs to the owner or root; `shown` names
        it in the warning, `local` is the connection's own address (loopback unless given). A
        caller whose owner is unknown because it has already closed its end (`gone()` says so)
        is refused and counted without a warning: a port probe does just that."""
        uid = self._lookup(address, port, self.port, local)
        if uid is not None and uid in (self._owner, 0):
            return True
        self.refusals.add(uid)
        if uid is None and gone is not None and gone():
            return False
        self._warn(uid, shown)
        return False

    def _warn(self, uid, peer: str) -> None:
        now = self._clock()
        with self._lock:
            last = self._warned.get(uid)
            if last is not None and now - last < _WARN_EVERY_S:
                return
            self._warned[uid] = now
        if uid is None:
            self._log.warning("Refused %s from %s: its owner is unknown", self._what, peer)
        else:
            self._log.warning("Refused %s from %s: it belongs to uid %d, not to this "
                              "backend's user (uid %d)", self._what, peer, uid, self._owner)
