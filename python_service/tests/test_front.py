"""The backend's port is served by a front that checks each connection's owner as it is accepted:
another user's connection is closed before a byte of it is read, so it holds no RPC worker and
no buffer; the owner's connections are relayed, with bounded buffers, to the RPC server on its
private Unix socket."""

import hashlib
import json
import logging
import os
import pwd
import signal
import socket
import stat
import statistics
import threading
import time

import grpc
import pytest

from conftest import needs_other_user, pb, read_all, start_as_nobody, structured
from velmo_backend import front as frontmod
from velmo_backend.front import Front, listen
from velmo_backend.peer_owner import OwnerGate


class _Echo:
    """A Unix-socket server that sends back a digest of everything it got, once the client has
    sent its end; `big` bytes are sent first when asked, to test the way back."""

    def __init__(self, path: str, big: int = 0):
        self.path = path
        self.big = big
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(path)
        self.server.listen(8)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        with conn:
            digest = hashlib.sha256()
            if self.big:
                conn.sendall(b"z" * self.big)
            while data := conn.recv(65536):
                digest.update(data)
            conn.sendall(digest.hexdigest().encode())

    def close(self):
        self.server.close()


@pytest.fixture
def relay(tmp_path):
    """A front on a free loopback port relaying to an echo server; `owner` is who the gate
    takes every caller for."""
    made = []

    def make(owner_of_callers: int, big: int = 0):
        echo = _Echo(str(tmp_path / f"echo{len(made)}.sock"), big)
        gate = OwnerGate(logging.getLogger("velmo-test-front"), owner=os.geteuid(),
                         lookup=lambda address, port, server_port, local: owner_of_callers)
        front = Front(listen("127.0.0.1", 0), echo.path, gate)
        front.start()
        made.append((front, echo))
        return front

    yield make
    for front, echo in made:
        front.stop()
        echo.close()


def test_owner_traffic_passes_whole_both_ways_and_ends_pass_on(relay):
    # Far more than a relay's buffer each way, at once: neither side may stall the other.
    front = relay(os.geteuid(), big=3 * frontmod.RELAY_BUFFER + 17)
    payload = os.urandom(5 * frontmod.RELAY_BUFFER + 3)
    with socket.create_connection(("127.0.0.1", front.port), timeout=20) as client:
        sender = threading.Thread(target=lambda: (client.sendall(payload),
                                                  client.shutdown(socket.SHUT_WR)))
        sender.start()
        got = read_all(client)
        sender.join()
    big = 3 * frontmod.RELAY_BUFFER + 17
    assert got[:big] == b"z" * big
    assert got[big:] == hashlib.sha256(payload).hexdigest().encode()


def test_a_stop_closes_the_port_at_once_and_lets_open_relays_finish(relay):
    front = relay(os.geteuid(), big=1)
    with socket.create_connection(("127.0.0.1", front.port), timeout=10) as client:
        assert client.recv(1) == b"z"  # relayed: accepted before the stop
        client.sendall(b"begun before the stop, ")
        front.refuse_new()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", front.port), timeout=10).close()
        client.sendall(b"ended after it")
        client.shutdown(socket.SHUT_WR)
        assert read_all(client) == hashlib.sha256(
            b"begun before the stop, ended after it").hexdigest().encode()


def test_another_users_connection_is_closed_unread(relay):
    front = relay(owner_of_callers=65534)
    with socket.create_connection(("127.0.0.1", front.port), timeout=10) as client:
        try:
            client.sendall(b"x" * 100000)
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert read_all(client) == b""


def test_the_rpc_server_is_reachable_only_through_the_front(backend):
    # The Unix socket sits in a folder only the backend's user can enter.
    pid = backend.proc.pid
    sockets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:"):
            sockets.append(target[8:-1])
    paths = []
    with open("/proc/net/unix", encoding="ascii") as table:
        next(table)
        for line in table:
            fields = line.split()
            if len(fields) >= 8 and fields[6] in sockets and fields[7].endswith("rpc.sock"):
                paths.append(fields[7])
    assert paths, "no RPC socket found"
    folder = os.path.dirname(paths[0])
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    # A request larger than any real one is refused before it is read whole.
    with pytest.raises(grpc.RpcError) as refused:
        backend.call("SearchDocuments", pb.SearchDocumentsRequest(query="q" * (5 << 20)))
    assert refused.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
    assert not backend.call("HealthCheck", pb.EmptyRequest()).is_error
    root = backend.root
    assert backend.stop() == 0
    assert not os.path.exists(folder), "the private socket folder outlived the backend"
    assert root.exists()


# Twenty calls that send their headers and part of their message and then nothing, and a few
# of 60 MB each, all as another user, each reconnecting as soon as it is closed, until SIGTERM.
_ATTACK = r"""
import json, signal, socket, struct, threading, time
port = int(sys.argv[1])
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())

def frame(kind, flags, stream, payload):
    return struct.pack("!I", len(payload))[1:] + bytes([kind, flags]) + struct.pack("!I", stream) + payload

def literal(name, value):  # HPACK literal without indexing, no Huffman
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value

HEAD = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"") + frame(1, 4, 1, b"".join(
    literal(n, v) for n, v in ((b":method", b"POST"), (b":scheme", b"http"),
                               (b":path", b"/velmo.v1.RagService/SearchDocuments"),
                               (b":authority", b"x"), (b"content-type", b"application/grpc"),
                               (b"te", b"trailers")))))
SIZE = 60 * 1024 * 1024
UNFINISHED = HEAD + frame(0, 0, 1, struct.pack("!BI", 0, SIZE) + b"partial")
body = struct.pack("!BI", 0, SIZE) + b"\0" * SIZE
LARGE = HEAD + b"".join(frame(0, 0, 1, body[i:i + 16384]) for i in range(0, len(body), 16384))
counts = {"connections": 0, "answered": 0, "refused": 0}
lock = threading.Lock()
rounds = []

def attacker(message):
    done_once = False
    while not stop.is_set():
        got = b""
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            with lock:
                counts["refused"] += 1
            time.sleep(0.05)
            continue
        try:
            sock.sendall(message)
            while not stop.is_set():  # held open for as long as the backend keeps it
                part = sock.recv(65536)
                if not part:
                    break
                got += part
        except OSError:
            pass
        finally:
            sock.close()
        with lock:
            counts["connections"] += 1
            counts["answered"] += bool(got)
            if not done_once:
                rounds.append(1)
                if len(rounds) == 24:
                    print("ready", flush=True)
        done_once = True
        time.sleep(0.02)  # pace the reconnects a little: the machine is shared

threads = [threading.Thread(target=attacker, args=(UNFINISHED,)) for _ in range(20)]
threads += [threading.Thread(target=attacker, args=(LARGE,)) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(counts), flush=True)
"""


def _rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def _search_latencies(backend, rounds: int) -> list[float]:
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        r = backend.call("SearchDocuments", pb.SearchDocumentsRequest(query="harbour tides"),
                         timeout=10)
        times.append((time.perf_counter() - started) * 1000)
        assert not r.is_error, r.error
        assert structured(r)["results"], "the owner's search found nothing"
    return times


@needs_other_user
def test_another_users_unfinished_and_large_calls_cost_the_owner_nothing(backend, tmp_path):
    doc = tmp_path / "harbour.md"
    doc.write_text("Harbour tides and the pilot boats that wait for them.\n" * 20, encoding="utf-8")
    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(tmp_path), sync=True))
    assert not r.is_error, r.error
    pid = backend.proc.pid
    quiet = _search_latencies(backend, 60)
    rss_before = _rss_kib(pid)

    attack = start_as_nobody(_ATTACK, str(backend.port))
    try:
        line = attack.stdout.readline()
        assert line.strip() == "ready", line + attack.stderr.read()
        # More than the backend's 16 workers are under attack all along; the owner's calls
        # (and the server's health checks) go on.
        attacked = _search_latencies(backend, 60)
        for _ in range(5):
            assert not backend.call("HealthCheck", pb.EmptyRequest(), timeout=5).is_error
        rss_during = _rss_kib(pid)
    finally:
        attack.send_signal(signal.SIGTERM)
        out, err = attack.communicate(timeout=60)
    counts = json.loads(out.strip().splitlines()[-1])
    rss_after = _rss_kib(pid)

    print(f"\nowner's search, ms: without attack median {statistics.median(quiet):.2f}"
          f" max {max(quiet):.2f}; during attack median {statistics.median(attacked):.2f}"
          f" max {max(attacked):.2f}")
    print(f"backend RSS, KiB: before {rss_before}, during {rss_during}, after {rss_after};"
          f" attacker: {counts}")
    # Every one of nobody's connections was closed without a byte of answer (an HTTP/2 server
    # would have sent its settings at once), and none lingered.
    assert counts["connections"] >= 24 and counts["answered"] == 0, counts
    # 4 x 60 MB were sent at it over and over: none of it was kept.
    assert rss_after - rss_before < 32 * 1024
    uid = pwd.getpwnam("nobody").pw_uid
    warnings = [line for line in backend.log_lines() if f"it belongs to uid {uid}," in line]
    assert len(warnings) == 1, warnings  # once a minute per uid, not once per connection


# Fills the connection table with time-wait entries of its own (connect-and-close to a listener
# of its own, on loopback only, a bounded count), says "ready", then connects to the backend's
# port and closes at once, over and over, until told to stop; prints how many it made.
_FLOOD = r"""
import signal, socket, sys, time
port, fill = int(sys.argv[1]), int(sys.argv[2])
sink = socket.create_server(("127.0.0.1", 0), backlog=4096)
for _ in range(fill):
    c = socket.create_connection(sink.getsockname())
    s, _ = sink.accept()
    c.close()  # the end closed first lingers in time-wait
    s.close()
print("ready", flush=True)
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
made = 0
while not stop:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        made += 1
    except OSError:
        pass
    time.sleep(0.002)
print(made, flush=True)
"""


def _time_wait_entries() -> int:
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            count += sum(1 for line in lines if line.split()[3:4] == ["06"])
    return count


@needs_other_user
def test_connect_and_close_flood_over_a_full_table_costs_the_owner_nothing(backend, tmp_path):
    doc = tmp_path / "harbour.md"
    doc.write_text("Harbour tides and the pilot boats that wait for them.\n" * 20, encoding="utf-8")
    assert not backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(tmp_path), sync=True)).is_error
    quiet = _search_latencies(backend, 40)
    flood = start_as_nobody(_FLOOD, str(backend.port), "20000")
    try:
        line = flood.stdout.readline()
        assert line.strip() == "ready", line + flood.stderr.read()
        entries = _time_wait_entries()
        flooded = _search_latencies(backend, 200)
        for _ in range(5):
            assert not backend.call("HealthCheck", pb.EmptyRequest(), timeout=5).is_error
        health = structured(backend.call("HealthCheck", pb.EmptyRequest()))
    finally:
        flood.send_signal(signal.SIGTERM)
        out, _ = flood.communicate(timeout=60)
    made = int(out.strip().splitlines()[-1])
    print(f"\ntime-wait entries {entries}, connect-and-close made {made};"
          f" owner's search, ms: quiet median {statistics.median(quiet):.2f} max {max(quiet):.2f};"
          f" flooded median {statistics.median(flooded):.2f} max {max(flooded):.2f}")
    assert made > 100
    # Counted per uid (or as gone, when it had closed before it was looked up), never one log
    # line per connection.
    uid = pwd.getpwnam("nobody").pw_uid
    refused = health["front"]["refused"]
    assert sum(refused.values()) >= made // 4 and set(refused) <= {str(uid), "unknown"}, refused
    assert len([x for x in backend.log_lines() if "Refused a connection" in x]) <= 2
