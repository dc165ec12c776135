"""A store filled fast for tests of long writes: used by this suite and by the server's
integration tests (tests/integration/server/long_write.py)."""

from pathlib import Path

from velmo_backend.crypto import Cipher
from velmo_backend.store import NewDocument, Store

CHUNKS_PER_DOC = 10


def bulk_store(data_dir: Path, documents: int, key: str | None = None) -> Store:
    """A store holding `documents` documents of source "bulk", written in one transaction (one
    at a time would take minutes)."""
    store = Store(data_dir / "velmo.db", Cipher(bytes.fromhex(key) if key else None))
    conn = store._writer
    one_at_a_time = store._write
    store._write = lambda work: work(conn)
    conn.execute("BEGIN")
    for i in range(documents):
        store.add_document(store.prepare(NewDocument(
            "documents", f"/src/bulk/f{i}.md", f"f{i}.md", "bulk", "markdown", f"h{i}", 100,
            f"/mirror/f{i}.md",
            [f"document {i} part {c}: harbour tides and pilot boats " * 4
             for c in range(CHUNKS_PER_DOC)])))
    conn.execute("COMMIT")
    store._write = one_at_a_time
    return store
