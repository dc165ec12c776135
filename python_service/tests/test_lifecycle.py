"""Start, stop, key state, concurrency."""

import sqlite3
import subprocess
import sys
import threading

from conftest import KEY_A, KEY_B, SERVICE_DIR, pb, structured, wait_for


def health(backend):
    r = backend.call("HealthCheck", pb.EmptyRequest())
    assert not r.is_error  # a degraded backend still answers its health check
    return structured(r)


def test_sigterm_stops_cleanly_even_during_ingestion(backend_factory, tmp_path):
    backend = backend_factory()
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(300):
        (folder / f"f{i}.md").write_text(f"document number {i} " * 200, encoding="utf-8")
    backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), job_id="long-1"))
    backend.wait_log("File 3/300")
    root = backend.root
    assert backend.stop() == 0
    conn = sqlite3.connect(root / "data" / "velmo.db")
    assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    stored = conn.execute("SELECT COUNT(*) FROM documents").fetchone()[0]
    conn.close()
    # Restarted, the index holds exactly what was committed and is searchable.
    again = backend_factory(root=root)
    state = health(again)
    assert state["documents"] == stored
    r = again.call("SearchDocuments", pb.SearchDocumentsRequest(query="document", top_k=100))
    assert len(structured(r)["results"]) == min(state["chunks"], 100)


def test_sigterm_stops_it_whichever_thread_receives_it(backend_factory):
    # The kernel hands a process-wide signal to any thread; one that lands on a worker thread
    # must still end the main thread's wait.
    import ctypes
    import os
    import signal

    backend = backend_factory()
    pid = backend.proc.pid
    workers = [int(t) for t in os.listdir(f"/proc/{pid}/task") if int(t) != pid]
    assert workers
    libc = ctypes.CDLL(None, use_errno=True)
    tgkill = {"x86_64": 234, "aarch64": 131}[os.uname().machine]
    assert libc.syscall(tgkill, pid, workers[-1], signal.SIGTERM) == 0
    try:
        assert backend.proc.wait(timeout=10) == 0
    except subprocess.TimeoutExpired:
        raise AssertionError("SIGTERM on a worker thread did not stop the backend") from None


def test_a_burst_of_sigterms_stops_it_cleanly(backend_factory):
    # A server killed outright sends its parent-death signal again as each of its threads ends:
    # the backend gets a burst of SIGTERMs, and must still shut down, once.
    import os
    import signal

    backend = backend_factory()
    for _ in range(300):
        try:
            os.kill(backend.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            break
    try:
        assert backend.proc.wait(timeout=15) == 0
    except subprocess.TimeoutExpired:
        raise AssertionError("a burst of SIGTERMs left the backend running") from None
    log = backend.log_lines()
    assert sum("Shutting down" in line for line in log) == 1
    assert "Velmo backend stopped" in log[-1]


def test_a_second_instance_on_the_same_port_fails(backend, tmp_path):
    env = {"PYTHON_GRPC_PORT": str(backend.port), "PATH": "/usr/bin:/bin"}
    other = tmp_path / "other"
    other.mkdir()
    done = subprocess.run([sys.executable, "-u", str(SERVICE_DIR / "velmo_service.py")],
                          cwd=other, env=env, capture_output=True, text=True, timeout=20)
    assert done.returncode == 1 and "[ERROR]" in done.stdout and "Cannot listen" in done.stdout


def test_index_under_another_key_is_reported_not_mixed(backend_factory, tmp_path):
    first = backend_factory(key=KEY_A)
    doc = tmp_path / "a.md"
    doc.write_text("tangerine report", encoding="utf-8")
    first.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(tmp_path), sync=True))
    root = first.root
    assert first.stop() == 0

    for key, reason_part in ((KEY_B, "different encryption key"),
                             (None, "no VELMO_ENCRYPTION_KEY"),
                             ("xyz", "not 64 hexadecimal digits")):
        other = backend_factory(root=root, key=key)
        state = health(other)
        assert state["status"] == "degraded" and state["api_rag"] is False
        assert reason_part in state["reason"]
        for method, request in (
                ("SearchDocuments", pb.SearchDocumentsRequest(query="tangerine")),
                ("IngestFile", pb.IngestFileRequest(file_path=str(doc), force=True)),
                ("DeleteSource", pb.DeleteSourceRequest(source=tmp_path.name))):
            assert other.call(method, request).is_error, method
        assert other.stop() == 0

    # Back under the right key all is well, and nothing was written meanwhile.
    good = backend_factory(root=root, key=KEY_A)
    assert health(good)["status"] == "ok"
    r = good.call("SearchDocuments", pb.SearchDocumentsRequest(query="tangerine"))
    assert len(structured(r)["results"]) == 1


def test_concurrent_ingestion_and_search(backend, tmp_path):
    errors = []

    def ingest(n):
        try:
            path = tmp_path / f"c{n}.md"
            path.write_text(f"concurrent topic{n} " * 100, encoding="utf-8")
            r = backend.call("IngestFile", pb.IngestFileRequest(file_path=str(path),
                                                                job_id=f"c-{n}"))
            assert not r.is_error, r.error
        except Exception as err:  # collected: an assert in a thread would be lost
            errors.append(err)

    def search():
        try:
            for _ in range(20):
                r = backend.call("SearchDocuments", pb.SearchDocumentsRequest(query="concurrent"))
                assert not r.is_error, r.error
        except Exception as err:
            errors.append(err)

    threads = [threading.Thread(target=ingest, args=(n,)) for n in range(12)]
    threads += [threading.Thread(target=search) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for n in range(12):
        backend.wait_log(f"Ingestion completed [job=c-{n}]")
    assert health(backend)["documents"] == 12
    r = backend.call("SearchDocuments", pb.SearchDocumentsRequest(query="topic7"))
    assert {x["file_name"] for x in structured(r)["results"]} == {"c7.md"}


def test_log_folder_follows_the_environment(backend_factory, tmp_path):
    backend = backend_factory(LOGGING_LOG_DIRECTORY="var/log")
    backend.call("IngestFile", pb.IngestFileRequest(file_path="/missing.md", job_id="l-1"))
    log = backend.root / "var" / "log" / "velmo-python.log"
    wait_for(lambda: log.exists() and "[job=l-1]" in log.read_text())
    assert (backend.root / "var" / "log" / "velmo-python.json").exists()


def test_index_health_reply_follows_the_open_index(backend_factory):
    import socket
    import urllib.request
    backend = backend_factory()
    url = f"http://127.0.0.1:{backend.store_port}/"
    with urllib.request.urlopen(url, timeout=5) as reply:
        assert reply.status == 200
        assert b'"status": "ok"' in reply.read()
    assert backend.stop() == 0
    try:
        socket.create_connection(("127.0.0.1", backend.store_port), timeout=0.5).close()
        answered = True
    except OSError:
        answered = False
    assert not answered, "the health reply outlived the closed index"


def test_a_taken_health_port_is_only_a_warning(backend_factory):
    import socket
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    try:
        backend = backend_factory(QDRANT_HTTP_PORT=str(holder.getsockname()[1]))
        assert not backend.call("HealthCheck", pb.EmptyRequest()).is_error
        backend.wait_log("Index health reply not served")
    finally:
        holder.close()


def test_it_stops_when_its_parent_goes(tmp_path):
    # Started by a shell that then ends without stopping it, as a killed server would: the
    # backend is re-parented and must not stay behind holding its port and the database.
    import os
    import socket

    from conftest import free_port

    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "PYTHON_GRPC_HOST": "127.0.0.1",
           "PYTHON_GRPC_PORT": str(port), "QDRANT_HTTP_PORT": str(free_port()),
           "PYTHONUNBUFFERED": "1"}
    out = tmp_path / "backend.txt"
    shell = subprocess.Popen(
        ["/bin/sh", "-c", f'"$0" -u "$1" >"$2" 2>&1 & echo $!; read _',
         sys.executable, str(SERVICE_DIR / "velmo_service.py"), str(out)],
        cwd=tmp_path, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    pid = int(shell.stdout.readline())

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            return False

    try:
        wait_for(listening)
        shell.stdin.close()  # the shell ends; the backend loses its parent
        shell.wait(timeout=10)
        wait_for(lambda: not os.path.exists(f"/proc/{pid}")
                 or open(f"/proc/{pid}/stat").read().split(")")[-1].split()[0] == "Z")
    finally:
        if os.path.exists(f"/proc/{pid}"):
            os.kill(pid, 9)
    text = out.read_text()
    assert "is gone; stopping" in text and "Velmo backend stopped" in text
    assert not listening()
