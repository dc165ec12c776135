"""A small HTTP health reply on QDRANT_HTTP_PORT while the index is open. The server's console
probes the vector store's port to tell whether the store is up; this stand-in keeps its index in
SQLite, so it answers on that port itself for as long as the index is open.

Only the backend's own user (or root) is answered, as on the gRPC port: another user's
connection is closed as soon as it is accepted, before it is read. One thread serves every
connection through a selector; at most MAX_OPEN are open at once (a new one closes the oldest)
and each has HEAD_TIME_S to send its request, so no client, whether it leaves or lingers, keeps
a socket or a thread of ours."""

import collections
import json
import logging
import os
import selectors
import socket
import time

from .peer_owner import OwnerGate, Refusals
from .serving import ServingThread, accept_admitted

log = logging.getLogger("velmo.backend")

DEFAULT_PORT = 6333
MAX_OPEN = 32
HEAD_TIME_S = 5.0
_HEAD_BYTES = 8192


def port_from_env() -> int:
    text = os.environ.get("QDRANT_HTTP_PORT", "").strip()
    try:
        port = int(text)
    except ValueError:
        return DEFAULT_PORT
    return port if 0 < port < 65536 else DEFAULT_PORT


def reply_to(head: bytes, failure: str) -> bytes:
    """The whole reply to a request head: the store's state for GET and HEAD, 405 otherwise.
    Every reply closes its connection."""
    method = head.split(b" ", 1)[0]
    extra = ""
    if method not in (b"GET", b"HEAD"):
        status, body, extra = "405 Method Not Allowed", b"", "Allow: GET, HEAD\r\n"
    else:
        reply = {"title": "velmo index (SQLite FTS5)", "status": "failed" if failure else "ok"}
        if failure:
            reply["error"] = failure
        status = "503 Service Unavailable" if failure else "200 OK"
        body = json.dumps(reply).encode()
    heading = (f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\n{extra}Connection: close\r\n\r\n").encode()
    return heading if method == b"HEAD" else heading + body


class _Connection:
    __slots__ = ("sock", "deadline", "received", "unsent")

    def __init__(self, sock: socket.socket, deadline: float):
        self.sock = sock
        self.deadline = deadline
        self.received = b""
        self.unsent = b""


class StoreHealth(ServingThread):
    """Answers on 127.0.0.1:<port> from start() until stop(). A port that is taken is a warning,
    not a failure: the index works without the reply. Everything below start() runs on the one
    serving thread, which alone touches the listener and the connections."""

    def __init__(self, port: int, failure=None, gate: OwnerGate | None = None,
                 clock=time.monotonic, refusals: Refusals | None = None):
        super().__init__("store-health")
        self.port = port
        self.failure = failure  # gives the store's failure text, "" while it is sound
        self._gate = gate or OwnerGate(log, what="an index health request", refusals=refusals)
        self._clock = clock
        self._listener = None

    def start(self) -> bool:
        try:
            self._listener = socket.create_server(("127.0.0.1", self.port), backlog=128)
        except OSError as err:
            log.warning("Index health reply not served on port %d: %s", self.port, err)
            self._listener = None
            for end in self._wake:
                end.close()
            return False
        self._listener.setblocking(False)
        self.port = self._gate.port = self._listener.getsockname()[1]  # port 0: any free one
        self._start_serving()
        return True

    # --- the serving thread --------------------------------------------------------------

    def _serve(self) -> None:
        selector = selectors.DefaultSelector()
        selector.register(self._listener, selectors.EVENT_READ)
        selector.register(self._wake[0], selectors.EVENT_READ)
        # Oldest first; a connection's deadline never moves, so the first one ends first.
        open_ = collections.OrderedDict()  # socket -> _Connection
        try:
            while not self._stopping.is_set():
                timeout = None
                if open_:
                    first = next(iter(open_.values()))
                    timeout = max(0.0, first.deadline - self._clock())
                for key, events in selector.select(timeout):
                    if key.fileobj is self._listener:
                        self._accept(selector, open_)
                    elif key.fileobj is self._wake[0]:
                        continue
                    else:
                        self._step(selector, open_, open_.get(key.fileobj), events)
                now = self._clock()
                while open_ and next(iter(open_.values())).deadline <= now:
                    self._close(selector, open_, next(iter(open_)))
        except Exception:  # a fault of ours: keep the index serving, without this reply
            log.exception("Index health reply stopped")
        finally:
            for sock in list(open_):
                self._close(selector, open_, sock)
            selector.close()
            self._listener.close()
            for end in self._wake:
                end.close()

    def _accept(self, selector, open_) -> None:
        for sock in accept_admitted(self._listener, self._gate, log, "Index health reply"):
            if len(open_) >= MAX_OPEN:
                self._close(selector, open_, next(iter(open_)))
            sock.setblocking(False)
            open_[sock] = _Connection(sock, self._clock() + HEAD_TIME_S)
            selector.register(sock, selectors.EVENT_READ)

    def _step(self, selector, open_, conn, events) -> None:
        if conn is None:
            return
        try:
            if events & selectors.EVENT_READ and not conn.unsent:
                data = conn.sock.recv(4096)
                if not data:  # the client left
                    self._close(selector, open_, conn.sock)
                    return
                conn.received += data
                end = conn.received.find(b"\r\n\r\n")
                if end < 0 and len(conn.received) <= _HEAD_BYTES:
                    return
                if 0 <= end <= _HEAD_BYTES:
                    conn.unsent = reply_to(conn.received[:end],
                                           self.failure() if self.failure else "")
                else:
                    conn.unsent = (b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                   b"Content-Length: 0\r\nConnection: close\r\n\r\n")
                selector.modify(conn.sock, selectors.EVENT_WRITE)
            if conn.unsent:
                sent = conn.sock.send(conn.unsent)
                conn.unsent = conn.unsent[sent:]
                if not conn.unsent:
                    self._close(selector, open_, conn.sock)
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:  # reset or gone while we wrote
            self._close(selector, open_, conn.sock)

    @staticmethod
    def _close(selector, open_, sock) -> None:
        open_.pop(sock, None)
        try:
            selector.unregister(sock)
        except (KeyError, ValueError):
            pass
        sock.close()
