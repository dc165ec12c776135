"""Only the backend's own user (or root) may call it: loopback is no boundary between the users
of one machine, and a call can restore, delete or read the whole knowledge base. The caller of
a loopback connection is a socket on this machine whose owner the kernel lists in
/proc/net/tcp and /proc/net/tcp6; any other caller's connection is closed as it is accepted,
with a warning naming its uid at most once a minute per uid.

The lookup runs once per accepted connection. It asks the kernel for that one socket
(NETLINK_SOCK_DIAG, tens of microseconds); the tables, whose reading grows with every socket on
the machine, are only the fall-back."""

import ipaddress
import logging
import os
import socket
import struct
import sys
import threading
import time

_WARN_EVERY_S = 60.0
_TABLES = ("/proc/net/tcp", "/proc/net/tcp6")
_LISTEN = "0A"


def _address(hex_text: str):
    """An address as /proc/net/tcp* print it: 32-bit words in host byte order."""
    packed = b"".join(int(hex_text[i:i + 8], 16).to_bytes(4, sys.byteorder)
                      for i in range(0, len(hex_text), 8))
    return _plain(ipaddress.ip_address(packed))


def _plain(address):
    mapped = getattr(address, "ipv4_mapped", None)
    return mapped if mapped is not None else address


def socket_owner(address, port: int, server_port: int, tables=_TABLES):
    """The uid owning the socket whose own end is (address, port) and whose other end is on
    server_port, or None when no such socket is listed."""
    for table in tables:
        try:
            with open(table, encoding="ascii") as lines:
                next(lines, None)  # the heading
                for line in lines:
                    fields = line.split()
                    # A closed end lingers as a time-wait entry with uid 0 and no inode, and
                    # a listener is no connection's end: neither tells who is calling.
                    if len(fields) < 10 or fields[9] == "0" or fields[3] == _LISTEN:
                        continue
                    local_ip, _, local_port = fields[1].partition(":")
                    _, _, remote_port = fields[2].partition(":")
                    if (int(local_port, 16) == port and int(remote_port, 16) == server_port
                            and _address(local_ip) == address):
                        return int(fields[7])
        except FileNotFoundError:  # no IPv6 on this machine
            continue
    return None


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


def caller_owner(address, port: int, server_port: int):
    """The owner of the caller's socket. A loopback caller is asked of the kernel directly; one
    it does not know that way (another local address, or no netlink) is looked up in the tables."""
    try:
        uid = _diag_owner(address, port, _LOOPBACK[address.version], server_port)
        if uid is not None:
            return uid
    except OSError:
        pass
    return socket_owner(address, port, server_port)


class OwnerGate:
    """Tells the owner's connections from another user's. `port` is the server's bound port,
    set once it is known. `what` names what is refused in the warning ("a connection")."""

    def __init__(self, log: logging.Logger, owner: int | None = None, lookup=caller_owner,
                 clock=time.monotonic, what: str = "a connection"):
        self.port = 0
        self._log = log
        self._what = what
        self._owner = os.geteuid() if owner is None else owner
        self._lookup = lookup
        self._clock = clock
        self._lock = threading.Lock()  # guards _warned
        self._warned: dict = {}  # uid (None: unknown) -> time of its last warning

    def admits(self, address, port: int, shown: str, gone=None) -> bool:
        """Whether the caller at (address, port) belongs to the owner or root; `shown` names
        it in the warning. A caller whose owner is unknown because it has already closed its
        end (`gone()` says so) is refused without a warning: a port probe does just that."""
        uid = self._lookup(address, port, self.port)
        if uid is not None and uid in (self._owner, 0):
            return True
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
