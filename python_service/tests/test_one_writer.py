"""One backend holds a knowledge base at a time: a new one waits for the old one to end and says
whom it waits for; the old one, told to stop, ends its write within moments, committed whole or
rolled back whole."""

import fcntl
import os
import socket
import sqlite3
import subprocess
import sys
import threading
import time

import grpc
import pytest
import velmo_pb2_grpc

from bulk import CHUNKS_PER_DOC, bulk_store
from conftest import KEY_A, SERVICE_DIR, Backend, free_port, pb, structured, wait_for
from velmo_backend.store import StoreStopped
from velmo_backend.store_lock import LOCK_NAME

def counts(db_path) -> tuple[int, int, int]:
    """Documents, chunks and full-text rows of "bulk", read with a connection of our own, after
    checking the whole file's integrity."""
    conn = sqlite3.connect(db_path)
    try:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        docs = conn.execute("SELECT COUNT(*) FROM documents WHERE source='bulk'").fetchone()[0]
        chunks = conn.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]
        indexed = conn.execute(
            "SELECT COUNT(*) FROM documents_fts WHERE documents_fts MATCH 'harbour'").fetchone()[0]
        return docs, chunks, indexed
    finally:
        conn.close()


@pytest.mark.parametrize("grace, cut_short", [(0.0, True), (60.0, False)])
def test_a_stop_lets_a_write_finish_within_its_grace_else_rolls_it_back(tmp_path, grace,
                                                                       cut_short):
    documents = 3000
    store = bulk_store(tmp_path, documents)
    outcome = {}

    def delete():
        try:
            outcome["deleted"] = len(store.delete_source("bulk"))
        except StoreStopped as err:
            outcome["refused"] = str(err)

    writer = threading.Thread(target=delete)
    writer.start()
    wait_for(store.write_lock.locked, interval=0.001)
    started = time.monotonic()
    assert store.stop_writes(grace) is not cut_short
    print(f"\nstop with {grace:.0f} s of grace took {time.monotonic() - started:.3f} s")
    writer.join()
    # Whatever comes after the stop is refused, not half done.
    with pytest.raises(StoreStopped):
        store.delete_document("/src/bulk/f1.md")
    store.close()
    if cut_short:
        assert "the change was not made" in outcome["refused"]
        assert counts(tmp_path / "velmo.db") == (documents, documents * CHUNKS_PER_DOC,
                                                 documents * CHUNKS_PER_DOC)
    else:
        assert outcome == {"deleted": documents}
        assert counts(tmp_path / "velmo.db") == (0, 0, 0)


def _hold(data_dir, pid: int):
    """Takes the knowledge base's lock as a backend would, naming `pid` as its holder."""
    data_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
    fd = os.open(data_dir / LOCK_NAME, os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.ftruncate(fd, 0)
    os.write(fd, f"{pid}\n".encode())
    return fd


def test_a_backend_waits_for_the_holder_says_whom_and_stops_if_told(tmp_path):
    root = tmp_path / "root"
    data = root / "data"
    held = _hold(data, 4242)
    waiting = Backend(root).launch()
    try:
        line = waiting.wait_log("Waiting for the knowledge base")
        assert "[WARNING]" in line and "held by another backend (pid 4242)" in line
        # Nothing of the store is touched meanwhile, and the port is not served.
        assert not (data / "velmo.db").exists()
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", waiting.port), timeout=0.5).close()
    finally:
        os.close(held)
    waiting.wait_ready()
    waiting.wait_log("The knowledge base is free after")
    assert (data / LOCK_NAME).read_text().strip() == str(waiting.proc.pid)
    assert not waiting.call("HealthCheck", pb.EmptyRequest()).is_error
    assert waiting.stop() == 0

    # Told to stop while it waits, it ends at once and cleanly.
    held = _hold(data, 4343)
    try:
        env = dict(os.environ, PYTHON_GRPC_PORT=str(free_port()),
                   QDRANT_HTTP_PORT=str(free_port()))
        proc = subprocess.Popen([sys.executable, "-u", str(SERVICE_DIR / "velmo_service.py")],
                                cwd=root, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        wait_for(lambda: "(pid 4343)" in "".join(waiting.log_lines()))
        proc.terminate()
        out, _ = proc.communicate(timeout=15)
        assert proc.returncode == 0, out
        assert "Stopped while waiting for the knowledge base" in out
    finally:
        os.close(held)


def _start_under_a_parent(root, port: int, key: str) -> tuple[subprocess.Popen, int]:
    """Starts the backend as the child of a shell that stands in for the server: killing the
    shell with SIGKILL is the server killed outright. Gives the shell and the backend's pid."""
    env = {"PATH": "/usr/bin:/bin", "PYTHON_GRPC_HOST": "127.0.0.1",
           "PYTHON_GRPC_PORT": str(port), "QDRANT_HTTP_PORT": str(free_port()),
           "PYTHONUNBUFFERED": "1", "VELMO_ENCRYPTION_KEY": key}
    shell = subprocess.Popen(
        ["/bin/sh", "-c", '"$0" -u "$1" >>"$2" 2>&1 & echo $!; read _',
         sys.executable, str(SERVICE_DIR / "velmo_service.py"), str(root / "first.txt")],
        cwd=root, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return shell, int(shell.stdout.readline())


def _gone(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_server_killed_during_a_long_delete_never_two_writers_and_nothing_half_done(tmp_path):
    root = tmp_path / "root"
    data = root / "data"
    data.mkdir(parents=True, mode=0o700)
    documents = 20000
    bulk_store(data, documents, KEY_A).close()
    port = free_port()
    shell, first_pid = _start_under_a_parent(root, port, KEY_A)
    second = None
    try:
        channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        stub = velmo_pb2_grpc.RagServiceStub(channel)
        wait_for(lambda: _healthy(stub), timeout=30)
        # The next backend is started while the first still serves: it must wait.
        second = Backend(root, key=KEY_A, port=port).launch()
        line = second.wait_log(f"held by another backend (pid {first_pid})")
        assert "Waiting for the knowledge base" in line

        reply = {}

        def delete():
            try:
                reply["response"] = stub.DeleteSource(pb.DeleteSourceRequest(source="bulk"),
                                                      timeout=300)
            except grpc.RpcError as err:
                reply["error"] = err.code().name

        deleter = threading.Thread(target=delete)
        deleter.start()
        wal = data / "velmo.db-wal"
        # Under way once the write-ahead log grows with the deleted pages.
        wait_for(lambda: wal.exists() and wal.stat().st_size > 4 << 20, timeout=60,
                 interval=0.01)
        shell.kill()  # the server, killed outright
        killed = time.monotonic()
        wait_for(lambda: _gone(first_pid), timeout=60, interval=0.01)
        stop_s = time.monotonic() - killed
        deleter.join(timeout=60)
        channel.close()
        second.wait_ready()

        log = second.log_lines()
        stopped_at = max(i for i, l in enumerate(log) if "Velmo backend stopped" in l)
        free_at = next(i for i, l in enumerate(log) if "The knowledge base is free after" in l)
        assert stopped_at < free_at, "the new backend opened the store before the old one ended"
        r = second.call("HealthCheck", pb.EmptyRequest())
        remaining = structured(r)["documents"]
        print(f"\nthe first backend ended {stop_s:.2f} s after its server was killed; the delete"
              f" {'was rolled back' if remaining else 'was committed'};"
              f" reply to the delete: {reply}")
        # Reported done means stored; otherwise all or nothing of it.
        if "response" in reply and not reply["response"].is_error:
            assert remaining == 0
        assert remaining in (0, documents)
        search = second.call("SearchDocuments", pb.SearchDocumentsRequest(query="harbour"))
        assert bool(structured(search).get("results")) == bool(remaining)
    finally:
        if shell.poll() is None:
            shell.kill()
        if not _gone(first_pid):
            os.kill(first_pid, 9)
        if second is not None and second.proc is not None:
            assert second.stop() == 0
    chunks = remaining * CHUNKS_PER_DOC
    assert counts(data / "velmo.db") == (remaining, chunks, chunks)


def _healthy(stub) -> bool:
    try:
        return not stub.HealthCheck(pb.EmptyRequest(), timeout=1).is_error
    except grpc.RpcError:
        return False
