"""The index health port answers its owner only, with one thread and a bounded number of open
connections, and keeps no socket of a client that went away."""

import json
import os
import pwd
import socket
import urllib.error
import urllib.request
from types import SimpleNamespace

import pytest

from conftest import needs_other_user, read_all, run_as_nobody, wait_for
from velmo_backend import store_health
from velmo_backend.store_health import StoreHealth, reply_to

_ESTABLISHED = "01"
_CLOSE_WAIT = "08"
_LISTEN = "0A"


def ask(port: int, path: str = "/"):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as err:
        return err.code, json.loads(err.read())


# gRPC's core starts and ends threads of its own (timers, its event engine) as it likes.
_GRPC_CORE = ("event_engine", "grpc_global_tim", "timer_manager", "default-executo",
              "resolver-execut")


def threads(pid: int) -> int:
    """The process's threads, gRPC core's own left out."""
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm", encoding="utf-8") as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:  # ended meanwhile
            continue
    return len([name for name in names if not name.startswith(_GRPC_CORE)])


def server_ends(port: int) -> list[str]:
    """The TCP states of the connections whose own end is on `port` (listeners left out)."""
    states = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] != _LISTEN:
                        states.append(fields[3])
        except FileNotFoundError:
            continue
    return states


def left_open(port: int) -> list[str]:
    """Our ends that are still open, or waiting for us to close them."""
    return [state for state in server_ends(port) if state in (_ESTABLISHED, _CLOSE_WAIT)]


@pytest.fixture
def health(monkeypatch):
    """A health reply served in this process on a free port; `failure` holds what it reports."""
    monkeypatch.setattr(store_health, "HEAD_TIME_S", 0.3)
    monkeypatch.setattr(store_health, "MAX_OPEN", 4)
    failure = [""]
    server = StoreHealth(0, lambda: failure[0])
    assert server.start()
    yield SimpleNamespace(port=server.port, failure=failure)
    server.stop()


def test_replies_by_method_and_store_state():
    cases = [  # head, failure, status line, body
        (b"GET /healthz HTTP/1.1\r\nHost: x", "", b"200 OK", {"status": "ok"}),
        (b"GET / HTTP/1.0", "velmo.db is damaged", b"503 Service Unavailable",
         {"status": "failed", "error": "velmo.db is damaged"}),
        (b"HEAD / HTTP/1.1", "", b"200 OK", None),
        (b"POST / HTTP/1.1", "", b"405 Method Not Allowed", None),
        (b"\x00garbage", "", b"405 Method Not Allowed", None),
    ]
    for head, failure, status, body in cases:
        heading, _, rest = reply_to(head, failure).partition(b"\r\n\r\n")
        assert heading.split(b"\r\n")[0] == b"HTTP/1.1 " + status, head
        assert b"Connection: close" in heading, head
        if body is None:
            assert rest == b"", head
        else:
            assert f"Content-Length: {len(rest)}".encode() in heading, head
            assert {k: json.loads(rest)[k] for k in body} == body, head


def test_slow_oversized_and_crowding_connections_are_closed(health, monkeypatch, caplog):
    assert ask(health.port) == (200, {"title": "velmo index (SQLite FTS5)", "status": "ok"})
    # The server's probe connects and closes at once: refused, as its owner is gone, unlogged.
    for _ in range(20):
        socket.create_connection(("127.0.0.1", health.port)).close()
    health.failure[0] = "the knowledge base velmo.db is damaged"
    assert ask(health.port)[0] == 503

    # One that never finishes its head is closed once its time is up.
    with socket.create_connection(("127.0.0.1", health.port), timeout=5) as idle:
        idle.sendall(b"GET / HTTP/1.1\r\n")
        assert read_all(idle) == b""
    # An endless head gets 431.
    with socket.create_connection(("127.0.0.1", health.port), timeout=5) as big:
        big.sendall(b"GET /" + b"a" * 9000)
        assert read_all(big).startswith(b"HTTP/1.1 431 ")

    # Four open and silent, with time enough: a fifth closes the oldest, and is answered.
    monkeypatch.setattr(store_health, "HEAD_TIME_S", 60.0)
    silent = [socket.create_connection(("127.0.0.1", health.port), timeout=5) for _ in range(4)]
    try:
        with socket.create_connection(("127.0.0.1", health.port), timeout=5) as fifth:
            assert read_all(silent[0]) == b""
            fifth.sendall(b"GET / HTTP/1.1\r\n\r\n")
            assert read_all(fifth).startswith(b"HTTP/1.1 503 ")
        silent[1].setblocking(False)
        with pytest.raises(BlockingIOError):  # still open
            silent[1].recv(1)
    finally:
        for sock in silent:
            sock.close()
    wait_for(lambda: not left_open(health.port))
    assert not [r for r in caplog.records if "Refused" in r.getMessage()]


_KNOCK_AS_NOBODY = """
import socket
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
try:
    sock.sendall(b"GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")
    data = b""
    while part := sock.recv(65536):
        data += part
except ConnectionResetError:
    pass
print(repr(data))
"""


@needs_other_user
def test_another_user_gets_no_answer_and_a_warning_names_its_uid(backend):
    done = run_as_nobody(_KNOCK_AS_NOBODY, str(backend.store_port))
    assert done.stdout.splitlines() == ["b''"], done.stderr
    assert ask(backend.store_port)[0] == 200
    uid = pwd.getpwnam("nobody").pw_uid
    line = backend.wait_log(f"it belongs to uid {uid}")
    assert "Refused an index health request from 127.0.0.1:" in line


def test_3000_connections_leave_no_thread_and_no_socket_behind(backend):
    pid, port = backend.proc.pid, backend.store_port
    before, descriptors = threads(pid), len(os.listdir(f"/proc/{pid}/fd"))
    clients = []
    try:
        for i in range(3000):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            clients.append(sock)
            # Some ask, some stop half-way through their head, some say nothing.
            if i % 3 == 0:
                sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            elif i % 3 == 1:
                sock.sendall(b"GET / HTTP/1.1\r\n")
        assert threads(pid) <= before
        # At most MAX_OPEN held, besides one being accepted and the owner lookup's socket.
        assert len(os.listdir(f"/proc/{pid}/fd")) <= descriptors + store_health.MAX_OPEN + 2
        assert ask(port)[0] == 200  # the owner is answered amid them
    finally:
        for sock in clients:
            sock.close()
    # Every end of ours is closed: none in CLOSE-WAIT, none open.
    wait_for(lambda: not left_open(port), timeout=30)
    assert threads(pid) <= before
    assert ask(port)[0] == 200
    assert not [line for line in backend.log_lines() if "Refused" in line]
