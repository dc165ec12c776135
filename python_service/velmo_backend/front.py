"""The backend's TCP port. gRPC Python gives a server no hook when a connection is accepted, and
its workers block reading a request: another user's calls that never finish their message
would hold every worker, and its large messages would be read whole before any check. So the
gRPC server listens only on a Unix socket in a private (0700) folder that no other user can
enter, and this front, one thread over a selector, serves the TCP port in its place: each
connection's caller is looked up as it is accepted (peer_owner), another user's connection is
closed at once, before a byte of it is read, and the owner's connections are relayed to the
Unix socket. Each direction of a relay buffers at most RELAY_BUFFER bytes; a full buffer stops
reading from its sender until it drains. The listener stays this process's own socket, which
is how the server tells that the port's holder is the backend it started."""

import errno
import ipaddress
import logging
import selectors
import socket
import threading

from .peer_owner import OwnerGate, Refusals
from .serving import ServingThread, accept_admitted

log = logging.getLogger("velmo")

RELAY_BUFFER = 256 * 1024
_READ_BYTES = 64 * 1024
_CONNECT_TIMEOUT_S = 2.0


def listen(host: str, port: int) -> list[socket.socket]:
    """Listening sockets for host:port as gRPC would bind them: every address the name stands
    for ("localhost": 127.0.0.1 and ::1), "::" for both IPv6 and IPv4, port 0 for one free port
    shared by all. Raises OSError when the port is taken or no address could be bound."""
    host = host.strip().strip("[]")
    infos = socket.getaddrinfo(host or None, port, type=socket.SOCK_STREAM,
                               flags=socket.AI_PASSIVE)
    bound: list[socket.socket] = []
    seen = set()
    last_error = None
    try:
        for family, kind, proto, _, address in infos:
            if (family, address[0]) in seen:
                continue
            seen.add((family, address[0]))
            if bound:  # port 0: every address on the port the first one got
                address = (address[0], bound[0].getsockname()[1], *address[2:])
            sock = socket.socket(family, kind, proto)
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                if family == socket.AF_INET6:
                    dual = ipaddress.ip_address(address[0].split("%")[0]).is_unspecified
                    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0 if dual else 1)
                sock.bind(address)
                sock.listen(socket.SOMAXCONN)
                sock.setblocking(False)
            except OSError as err:
                sock.close()
                if err.errno == errno.EADDRINUSE:
                    raise
                last_error = err  # e.g. no IPv6 on this machine: the other addresses do
                continue
            bound.append(sock)
    except OSError:
        for sock in bound:
            sock.close()
        raise
    if not bound:
        raise last_error or OSError(errno.EADDRNOTAVAIL, f"no address to listen on for {host}")
    return bound


class _Relay:
    """One owner's connection and its own connection to the gRPC server. `up` holds what the
    client sent and the server has not taken yet, `down` the other way."""
    __slots__ = ("client", "server", "up", "down", "client_done", "server_done", "passed_on",
                 "wanted")

    def __init__(self, client: socket.socket, server: socket.socket):
        self.client = client
        self.server = server
        self.up = bytearray()
        self.down = bytearray()
        self.client_done = False  # the client sent its end
        self.server_done = False
        self.passed_on = set()  # the sockets whose sending side we have shut
        self.wanted = {}  # socket -> events registered with the selector (absent: none)


class Front(ServingThread):
    """Serves the given listeners from start() until stop(), relaying the owner's connections
    to the Unix socket at `target`. Everything below start() runs on the one serving thread,
    which alone touches the sockets."""

    def __init__(self, listeners: list[socket.socket], target: str, gate: OwnerGate | None = None,
                 refusals: Refusals | None = None):
        super().__init__("front")
        self.listeners = listeners
        self.port = listeners[0].getsockname()[1]
        self._target = target
        self._gate = gate or OwnerGate(log, what="a connection", refusals=refusals)
        self._gate.port = self.port
        self._refusing = threading.Event()
        self._closed = threading.Event()  # the listeners are closed

    def start(self) -> None:
        self._start_serving()

    def refuse_new(self) -> None:
        """Closes the port at once (a server started next must not take this stopping backend
        for a running one); the open relays go on, for a stop's grace."""
        self._refusing.set()
        if self._thread is None:
            return
        self._wake_up()
        self._closed.wait(timeout=5)

    # --- the serving thread --------------------------------------------------------------

    def _serve(self) -> None:
        selector = selectors.DefaultSelector()
        for listener in self.listeners:
            selector.register(listener, selectors.EVENT_READ)
        selector.register(self._wake[0], selectors.EVENT_READ)
        relays: dict[socket.socket, _Relay] = {}
        listening = True
        try:
            while not self._stopping.is_set():
                if listening and self._refusing.is_set():
                    for listener in self.listeners:
                        selector.unregister(listener)
                        listener.close()
                    listening = False
                    self._closed.set()
                for key, events in selector.select():
                    sock = key.fileobj
                    if sock is self._wake[0]:
                        self._wake[0].recv(64)
                        continue
                    if sock in self.listeners:
                        self._accept(selector, sock, relays)
                        continue
                    relay = relays.get(sock)
                    if relay is not None:
                        self._step(selector, relays, relay, sock, events)
        except Exception:  # a fault of ours: the port goes quiet, the server's checks see it
            log.exception("The backend's connection front stopped")
        finally:
            for relay in set(relays.values()):
                self._close(selector, relays, relay)
            selector.close()
            for sock in (*self.listeners, *self._wake):
                sock.close()

    def _accept(self, selector, listener, relays) -> None:
        for client in accept_admitted(listener, self._gate, log, "The backend's port"):
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                # Local and accepted at once by the gRPC server; a timeout only guards a stall.
                server.settimeout(_CONNECT_TIMEOUT_S)
                server.connect(self._target)
            except OSError as err:
                log.warning("Cannot reach the RPC server at %s: %s", self._target, err)
                server.close()
                client.close()
                continue
            for sock in (client, server):
                sock.setblocking(False)
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            relay = _Relay(client, server)
            relays[client] = relays[server] = relay
            self._update(selector, relay)

    def _step(self, selector, relays, relay: _Relay, sock, events) -> None:
        from_client = sock is relay.client
        try:
            if events & selectors.EVENT_READ:
                buffer = relay.up if from_client else relay.down
                room = RELAY_BUFFER - len(buffer)
                if room > 0:
                    data = sock.recv(min(room, _READ_BYTES))
                    if data:
                        buffer += data
                    elif from_client:
                        relay.client_done = True
                    else:
                        relay.server_done = True
            if events & selectors.EVENT_WRITE:
                buffer = relay.down if from_client else relay.up
                if buffer:
                    del buffer[:sock.send(buffer)]
            # An end passes on once everything before it has.
            for done, rest, other in ((relay.client_done, relay.up, relay.server),
                                      (relay.server_done, relay.down, relay.client)):
                if done and not rest and other not in relay.passed_on:
                    relay.passed_on.add(other)
                    other.shutdown(socket.SHUT_WR)
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:  # reset, or gone while we wrote
            self._close(selector, relays, relay)
            return
        if relay.client_done and relay.server_done and not relay.up and not relay.down:
            self._close(selector, relays, relay)
        else:
            self._update(selector, relay)

    @staticmethod
    def _update(selector, relay: _Relay) -> None:
        for sock, done, inbound, outbound in (
                (relay.client, relay.client_done, relay.up, relay.down),
                (relay.server, relay.server_done, relay.down, relay.up)):
            events = 0
            if not done and len(inbound) < RELAY_BUFFER:
                events |= selectors.EVENT_READ
            if outbound:
                events |= selectors.EVENT_WRITE
            before = relay.wanted.get(sock, 0)
            if events == before:
                continue
            if not before:
                selector.register(sock, events)
            elif not events:
                selector.unregister(sock)
            else:
                selector.modify(sock, events)
            relay.wanted[sock] = events

    @staticmethod
    def _close(selector, relays, relay: _Relay) -> None:
        for sock in (relay.client, relay.server):
            relays.pop(sock, None)
            if relay.wanted.pop(sock, 0):
                selector.unregister(sock)
            sock.close()
