"""A long write for the server tests, run by the Debian interpreter from the installation folder:

  fill KEY N     fills data/velmo.db with N documents of source "bulk" (under the 64-digit data
                 key KEY), in one transaction
  delete PORT    deletes source "bulk" through the backend on PORT; prints "ok", or the error
  count          checks the whole database and prints: documents chunks indexed-chunks
"""
import sqlite3
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
service = here.parents[2] / "python_service"
sys.path.insert(0, str(service / "generated"))
sys.path.insert(0, str(service))
sys.path.insert(0, str(service / "tests"))


def fill(key: str, documents: int) -> None:
    from bulk import bulk_store
    bulk_store(Path("data"), documents, key).close()


def delete(port: str) -> None:
    import grpc
    import velmo_pb2
    import velmo_pb2_grpc
    stub = velmo_pb2_grpc.RagServiceStub(grpc.insecure_channel(f"127.0.0.1:{port}"))
    try:
        reply = stub.DeleteSource(velmo_pb2.DeleteSourceRequest(source="bulk"), timeout=300)
        print(f"error {reply.error}" if reply.is_error else "ok", flush=True)
    except grpc.RpcError as err:
        print(f"error {err.code().name}", flush=True)


def count() -> None:
    conn = sqlite3.connect(Path("data") / "velmo.db")
    check = conn.execute("PRAGMA integrity_check").fetchone()[0]
    docs = conn.execute("SELECT COUNT(*) FROM documents WHERE source='bulk'").fetchone()[0]
    chunks = conn.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]
    indexed = conn.execute(
        "SELECT COUNT(*) FROM documents_fts WHERE documents_fts MATCH 'harbour'").fetchone()[0]
    print(f"{check} {docs} {chunks} {indexed}", flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "fill":
        fill(sys.argv[2], int(sys.argv[3]))
    elif mode == "delete":
        delete(sys.argv[2])
    else:
        count()
