"""The one SQLite database: documents, their chunks, the two full-text indexes (documents and
code) and the symbol index. Writes go through one connection under `write_lock`; each reading
thread has a connection of its own (WAL lets reads run beside a write). The full-text tables
are contentless: they keep tokens only, the chunk texts live sealed in `chunks`. The database
and its folder are the owner's alone (0600 files in a 0700 folder): the tokens, names and paths
are not sealed."""

import errno
import json
import os
import sqlite3
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from . import text as textmod
from .crypto import Cipher, key_check
from . import schema
from .gate import ChangeGate
from .names import similar
from .names import like as _like

COLLECTIONS = ("documents", "code")
_FTS = {"documents": "documents_fts", "code": "code_fts"}



# The order in which symbols of one name are listed: top-level before members, then their
# files in the order code search lists the chunks that define them (the order the files were
# stored in), then by line. Definitions before declarations is sorted after reading: that
# flag is sealed with the signature.
SYMBOL_ORDER = "s.parent != '', s.document_id, s.line"


class KeyMismatch(Exception):
    pass


class DiskFull(Exception):
    """A write that found no room on the disk; nothing of it was kept."""


def disk_full(err: BaseException) -> bool:
    """Whether an error says the disk (or the user's quota) is full."""
    if isinstance(err, OSError) and err.errno in (errno.ENOSPC, errno.EDQUOT):
        return True
    return isinstance(err, sqlite3.Error) and (
        getattr(err, "sqlite_errorcode", None) == getattr(sqlite3, "SQLITE_FULL", 13)
        or "database or disk is full" in str(err))


def disk_full_error(folder: Path, err: BaseException) -> DiskFull:
    detail = err.strerror if isinstance(err, OSError) and err.strerror else str(err)
    return DiskFull(f"disk full: no space left on the disk that holds {folder} ({detail});"
                    " nothing was changed. Free some space and try again")


def _roll_back(conn) -> None:
    """SQLite has already rolled back after some failures (a full disk among them); a second
    rollback would only hide the first error."""
    if conn.in_transaction:
        try:
            conn.execute("ROLLBACK")
        except sqlite3.Error:
            pass


class StoreFailed(Exception):
    """The database failed its integrity check: reads that still work are answered, writes are
    refused so that nothing more is built on damaged pages."""


STOPPED_TEXT = ("The backend is stopping: the change was not made (nothing of it was stored);"
                " make it again once the backend is back.")


class StoreStopped(StoreFailed):
    """The backend is stopping: the write was refused, or cut short and rolled back."""


@dataclass
class NewDocument:
    collection: str
    file_path: str
    file_name: str
    source: str
    language: str
    content_hash: str
    size_bytes: int
    mirror_path: str
    chunks: list[str]
    symbols: list[dict] = field(default_factory=list)


@dataclass
class PreparedDocument:
    doc: NewDocument
    chunks: list
    symbols: list


def index_terms(collection: str, chunk: str) -> str:
    return textmod.identifier_parts(chunk) if collection == "code" else ""


def symbol_words(sym: dict) -> str:
    parts = [sym["name"], sym.get("parent", ""), textmod.identifier_parts(sym["name"]),
             sym.get("doc", "")]
    return " ".join(p for p in parts if p)


def now_iso() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def private_folder(path: Path) -> None:
    """The folder (made when missing, with its parents) readable by its owner alone."""
    path.mkdir(parents=True, exist_ok=True, mode=0o700)
    os.chmod(path, 0o700)


def private_database(path: Path) -> None:
    """The database file and its journal files, when present, readable by their owner alone.
    A missing database is created empty here first: SQLite gives its journal files the mode of
    the database file."""
    os.close(os.open(path, os.O_CREAT | os.O_RDWR, 0o600))
    for suffix in ("", "-wal", "-shm", "-journal"):
        try:
            os.chmod(f"{path}{suffix}", 0o600)
        except FileNotFoundError:
            pass


# The writer asks whether to stop after this many SQLite steps: often enough that a long write
# (a source of many thousands of documents) ends within moments of a stop, rarely enough to cost
# nothing measurable.
_STOP_CHECK_STEPS = 10000


def connect(path: Path) -> sqlite3.Connection:
    conn = sqlite3.connect(str(path), timeout=30, isolation_level=None, check_same_thread=False)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    conn.execute("PRAGMA busy_timeout=30000")
    conn.execute("PRAGMA mmap_size=268435456")  # index pages shared through the OS cache
    conn.row_factory = sqlite3.Row
    return conn


class Store:
    def __init__(self, path: Path, cipher: Cipher):
        self.path = path
        self.cipher = cipher
        self.write_lock = threading.Lock()
        self._local = threading.local()
        self._readers: list[sqlite3.Connection] = []
        self._readers_lock = threading.Lock()
        self.gate = ChangeGate()  # restores run alone
        private_folder(path.parent)
        private_database(path)
        self._writer = connect(path)
        # Set once by stop_writes(), read by the writer's progress handler and before each write.
        self._stopping = False
        self._cut_short = False  # a write was rolled back by the stop; guarded by write_lock
        self._writer.set_progress_handler(lambda: self._stopping, _STOP_CHECK_STEPS)
        self.failure = ""  # why the store is not serving writes ("" when it is sound)
        # How many times a restore swapped the contents; written under write_lock. Work begun
        # before a swap writes nothing after it.
        self.swaps = 0
        try:
            self._writer.executescript(schema.SCHEMA)
            self._own_per_source()
            self.key_problem = self._settle_key()
        except sqlite3.DatabaseError as err:
            self.key_problem = ""
            self.failure = f"the knowledge base {path.name} is damaged: {err}"
            return
        self.check()

    def check(self) -> str:
        """SQLite's quick_check of the live database; sets and gives back the failure text
        ("" when sound)."""
        try:
            with self.write_lock:
                rows = [r[0] for r in self._writer.execute("PRAGMA quick_check(20)")]
        except sqlite3.DatabaseError as err:
            rows = [str(err)]
        if rows == ["ok"]:
            self.failure = ""
        else:
            self.failure = (f"the knowledge base {self.path.name} failed its integrity check: "
                            + "; ".join(rows))
        return self.failure

    def require_writable(self) -> None:
        if self.failure:
            raise StoreFailed(f"The knowledge base is not accepting changes: {self.failure}."
                              " Restore a backup, or move data/velmo.db aside to start a new"
                              " index.")

    # --- connections -------------------------------------------------------------------

    def _reader(self) -> sqlite3.Connection:
        conn = getattr(self._local, "conn", None)
        if conn is None:
            conn = connect(self.path)
            self._local.conn = conn
            with self._readers_lock:
                self._readers.append(conn)
        return conn

    def close(self) -> None:
        with self.write_lock:
            with self._readers_lock:
                for conn in self._readers:
                    try:
                        conn.close()
                    except sqlite3.Error:
                        pass
                self._readers.clear()
            self._writer.close()

    def stop_writes(self, grace: float) -> bool:
        """Ends writing for good: a write under way gets `grace` seconds to commit, then it is
        cut short and its transaction rolled back, so the database holds all of it or none.
        No write starts afterwards. True when no write had to be cut short."""
        finished = self.write_lock.acquire(timeout=grace)
        self._stopping = True
        if not finished:
            # Ends the statement running now; the progress handler ends any later one.
            self._writer.interrupt()
            self.write_lock.acquire()
        cut_short = self._cut_short
        self.write_lock.release()
        return not cut_short

    def _cut(self) -> StoreStopped:
        """The write under way was cut short by a stop: its transaction is rolled back."""
        conn = self._writer
        if conn.in_transaction:  # an interrupted statement may have rolled it back already
            conn.execute("ROLLBACK")
        self._cut_short = True
        return StoreStopped(STOPPED_TEXT)

    def _write(self, work):
        """Run work(conn) in one immediate transaction under the writer lock: all of it is
        kept, or none. A disk that is full gives DiskFull; a stop cuts a long write short."""
        with self.write_lock:
            if self._stopping:
                raise StoreStopped(STOPPED_TEXT)
            conn = self._writer
            try:
                conn.execute("BEGIN IMMEDIATE")
                try:
                    result = work(conn)
                    conn.execute("COMMIT")
                except sqlite3.OperationalError as err:
                    if self._stopping:
                        raise self._cut() from err
                    _roll_back(conn)
                    raise
                except BaseException:
                    _roll_back(conn)
                    raise
            except sqlite3.Error as err:
                if disk_full(err):
                    raise disk_full_error(self.path.parent, err) from err
                raise
            return result

    def _own_per_source(self) -> None:
        """A store written when a path could be held by one source only gets the per-source
        table, its rows, ids and indexes kept as they are, in one transaction: on any failure
        the store stays as it was."""
        row = self._writer.execute(
            "SELECT sql FROM sqlite_master WHERE type='table' AND name='documents'").fetchone()
        if row is None or "UNIQUE(source, file_path)" in row[0]:
            return
        self._write(schema.own_per_source)

    # --- key state ---------------------------------------------------------------------

    def _settle_key(self) -> str:
        """An empty index takes the current key state; a filled one must match it."""
        current = key_check(self.cipher.key)
        row = self._writer.execute("SELECT value FROM meta WHERE key='key_check'").fetchone()
        has_data = self._writer.execute("SELECT 1 FROM documents LIMIT 1").fetchone() is not None
        if row is None or not has_data:
            if row is None or row[0] != current:
                self._write(lambda c: c.execute(
                    "INSERT OR REPLACE INTO meta(key, value) VALUES('key_check', ?)", (current,)))
            return ""
        return key_problem(row[0], current)

    def require_key(self) -> None:
        if self.key_problem:
            raise KeyMismatch(self.key_problem)

    def stored_key_check(self) -> str:
        return self.meta("key_check")

    def meta(self, key: str) -> str:
        row = self._reader().execute("SELECT value FROM meta WHERE key=?", (key,)).fetchone()
        return row[0] if row else ""

    # --- documents ---------------------------------------------------------------------

    def find_document(self, file_path: str, source: str | None = None) -> dict | None:
        """The document at a path (or mirrored there); with a source, that source's one."""
        held = "" if source is None else " AND source=?"
        row = self._reader().execute(
            f"SELECT * FROM documents WHERE (file_path=? OR mirror_path=?){held}"
            " ORDER BY file_path=? DESC LIMIT 1",
            (file_path, file_path, *(() if source is None else (source,)), file_path)).fetchone()
        return _doc_row(self._reader(), row)

    def mirror_held(self, mirror_path: str) -> bool:
        """Whether any document still names this mirrored copy."""
        return self._reader().execute("SELECT 1 FROM documents WHERE mirror_path=? LIMIT 1",
                                      (mirror_path,)).fetchone() is not None

    def mirror_owner(self, mirror_path: str) -> str | None:
        row = self._reader().execute("SELECT file_path FROM documents WHERE mirror_path=?",
                                     (mirror_path,)).fetchone()
        return row[0] if row else None

    def prepare(self, doc: NewDocument) -> "PreparedDocument":
        """Seal the texts and work out the index terms, outside the writer lock."""
        self.require_key()
        chunks = [(i, self.cipher.seal_text(c), c, index_terms(doc.collection, c))
                  for i, c in enumerate(doc.chunks)]
        symbols = [(s, self.cipher.seal_text(json.dumps(
            {"signature": s.get("signature", ""), "doc": s.get("doc", ""),
             "definition": s.get("definition", True)})))
            for s in doc.symbols]
        return PreparedDocument(doc, chunks, symbols)

    def add_document(self, prepared: "PreparedDocument", still_wanted=None) -> int:
        """Store a document, replacing the same source's earlier one at the same path, in one
        transaction. still_wanted, when given, is called inside that transaction and may raise
        to store nothing: a change that ends the write's job (a delete of its source) is
        either before it and stops it, or after it and sees it."""
        self.require_key()
        self.require_writable()
        doc, sealed, symbols = prepared.doc, prepared.chunks, prepared.symbols
        fts = _FTS[doc.collection]

        def work(conn):
            if still_wanted is not None:
                still_wanted()
            old = conn.execute("SELECT id, collection FROM documents WHERE source=? AND"
                               " file_path=?", (doc.source, doc.file_path)).fetchone()
            if old:
                self._delete_rows(conn, old[0], old[1])
            cur = conn.execute(
                "INSERT INTO documents(collection, file_path, file_name, source, language,"
                " chunk_count, content_hash, size_bytes, mirror_path, ingested_at)"
                " VALUES(?,?,?,?,?,?,?,?,?,?)",
                (doc.collection, doc.file_path, doc.file_name, doc.source, doc.language,
                 len(doc.chunks), doc.content_hash, doc.size_bytes, doc.mirror_path, now_iso()))
            doc_id = cur.lastrowid
            for ordinal, blob, plain, terms in sealed:
                chunk_id = conn.execute(
                    "INSERT INTO chunks(document_id, ordinal, body) VALUES(?,?,?)",
                    (doc_id, ordinal, blob)).lastrowid
                conn.execute(f"INSERT INTO {fts}(rowid, body, terms) VALUES(?,?,?)",
                             (chunk_id, plain, terms))
            for sym, blob in symbols:
                sym_id = conn.execute(
                    "INSERT INTO symbols(document_id, kind, name, parent, bases, language, line,"
                    " detail) VALUES(?,?,?,?,?,?,?,?)",
                    (doc_id, sym["kind"], sym["name"], sym.get("parent", ""),
                     json.dumps(sym.get("bases", [])), doc.language, sym.get("line", 0), blob)
                ).lastrowid
                conn.execute("INSERT INTO symbols_fts(rowid, words) VALUES(?,?)",
                             (sym_id, symbol_words(sym)))
            return doc_id

        return self._write(work)

    def _delete_rows(self, conn, doc_id: int, collection: str) -> None:
        # Contentless tables forget a row only when told its exact indexed values.
        fts = _FTS[collection]
        for chunk_id, blob in conn.execute("SELECT id, body FROM chunks WHERE document_id=?",
                                           (doc_id,)).fetchall():
            plain = self.cipher.open_text(blob)
            conn.execute(f"INSERT INTO {fts}({fts}, rowid, body, terms) VALUES('delete',?,?,?)",
                         (chunk_id, plain, index_terms(collection, plain)))
        for sym_id, name, parent, blob in conn.execute(
                "SELECT id, name, parent, detail FROM symbols WHERE document_id=?",
                (doc_id,)).fetchall():
            detail = json.loads(self.cipher.open_text(blob))
            words = symbol_words({"name": name, "parent": parent, "doc": detail.get("doc", "")})
            conn.execute("INSERT INTO symbols_fts(symbols_fts, rowid, words)"
                         " VALUES('delete',?,?)", (sym_id, words))
        conn.execute("DELETE FROM symbols WHERE document_id=?", (doc_id,))
        conn.execute("DELETE FROM chunks WHERE document_id=?", (doc_id,))
        conn.execute("DELETE FROM documents WHERE id=?", (doc_id,))

    def delete_document(self, file_path: str) -> list[dict]:
        """Deletes the document at a path (else the one mirrored there) under every source
        that holds it; gives the deleted ones."""
        self.require_key()
        self.require_writable()

        def work(conn):
            rows = conn.execute("SELECT * FROM documents WHERE file_path=?",
                                (file_path,)).fetchall() or conn.execute(
                "SELECT * FROM documents WHERE mirror_path=?", (file_path,)).fetchall()
            docs = [_doc_row(conn, r) for r in rows]
            for doc in docs:
                self._delete_rows(conn, doc["id"], doc["collection"])
            return docs

        return self._write(work)

    def delete_source(self, source: str) -> list[dict]:
        self.require_key()
        self.require_writable()

        def work(conn):
            rows = conn.execute("SELECT * FROM documents WHERE source=?", (source,)).fetchall()
            docs = [_doc_row(conn, r) for r in rows]
            for doc in docs:
                self._delete_rows(conn, doc["id"], doc["collection"])
            return docs

        return self._write(work)

    # --- listings ----------------------------------------------------------------------

    def stats(self) -> dict:
        conn = self._reader()
        out = {}
        for coll in COLLECTIONS:
            docs, chunks = conn.execute(
                "SELECT COUNT(*), COALESCE(SUM(chunk_count),0) FROM documents WHERE collection=?",
                (coll,)).fetchone()
            out[coll] = {"documents": docs, "chunks": chunks}
        out["sources"] = conn.execute("SELECT COUNT(DISTINCT source) FROM documents").fetchone()[0]
        out["symbols"] = conn.execute("SELECT COUNT(*) FROM symbols").fetchone()[0]
        return out

    def sources(self, name_query: str = "", limit: int = 0, offset: int = 0) -> tuple[int, list]:
        conn = self._reader()
        where, args = "", []
        if name_query:
            where, args = "WHERE source LIKE ? ESCAPE '\\'", [_like(name_query)]
        total = conn.execute(f"SELECT COUNT(DISTINCT source) FROM documents {where}", args).fetchone()[0]
        sql = (f"SELECT source, COUNT(*), SUM(chunk_count), MAX(ingested_at),"
               f" GROUP_CONCAT(DISTINCT collection) FROM documents {where}"
               f" GROUP BY source ORDER BY source COLLATE NOCASE")
        if limit > 0:
            sql += " LIMIT ? OFFSET ?"
            args = args + [limit, max(offset, 0)]
        elif offset > 0:
            sql += " LIMIT -1 OFFSET ?"
            args = args + [offset]
        rows = conn.execute(sql, args).fetchall()
        return total, [{"source": r[0], "document_count": r[1], "chunk_count": r[2],
                        "last_ingested": r[3], "collections": sorted((r[4] or "").split(","))}
                       for r in rows]

    _SORTS = {"name": "file_name COLLATE NOCASE", "source": "source COLLATE NOCASE",
              "chunks": "chunk_count", "type": "collection", "date": "ingested_at",
              "ingested": "ingested_at"}

    def documents(self, name_query="", source="", file_type="", sort_by="name",
                  sort_desc=False, limit=0, offset=0) -> dict:
        conn = self._reader()
        clauses, args = [], []
        if name_query:
            clauses.append("file_name LIKE ? ESCAPE '\\'")
            args.append(_like(name_query))
        if source:
            clauses.append("source=?")
            args.append(source)
        if file_type:
            kind = file_type.strip().lower()
            clauses.append("collection=?")
            args.append("code" if kind == "code" else "documents")
        where = ("WHERE " + " AND ".join(clauses)) if clauses else ""
        order = self._SORTS.get((sort_by or "name").lower(), self._SORTS["name"])
        direction = "DESC" if sort_desc else "ASC"
        sql = (f"SELECT * FROM documents {where} ORDER BY {order} {direction},"
               f" file_name COLLATE NOCASE {direction}, file_path {direction}")
        page_args = list(args)
        if limit > 0:
            sql += " LIMIT ? OFFSET ?"
            page_args += [limit, max(offset, 0)]
        elif offset > 0:
            sql += " LIMIT -1 OFFSET ?"
            page_args.append(offset)
        rows = conn.execute(sql, page_args).fetchall()
        return {
            "total_count": conn.execute("SELECT COUNT(*) FROM documents").fetchone()[0],
            "filtered_count": conn.execute(f"SELECT COUNT(*) FROM documents {where}",
                                           args).fetchone()[0],
            "sources": [r[0] for r in conn.execute(
                "SELECT DISTINCT source FROM documents ORDER BY source COLLATE NOCASE")],
            "documents": [_doc_row(conn, r) for r in rows],
        }

    # --- search ------------------------------------------------------------------------

    def first_chunk(self, file_path: str) -> dict | None:
        doc = self.find_document(file_path)
        if not doc:
            return None
        row = self._reader().execute(
            "SELECT body FROM chunks WHERE document_id=? ORDER BY ordinal LIMIT 1",
            (doc["id"],)).fetchone()
        if not row:
            return None
        return {"doc": doc, "text": self.cipher.open_text(row[0])}

    # --- symbols -----------------------------------------------------------------------

    def symbol_rows(self, where: str, args: list, limit: int = 200,
                    order: str = "d.file_path, s.line") -> list[dict]:
        conn = self._reader()
        rows = conn.execute(
            "SELECT s.id, s.kind, s.name, s.parent, s.bases, s.language, s.line, s.detail,"
            " d.file_path, d.source, s.document_id FROM symbols s"
            f" JOIN documents d ON d.id=s.document_id WHERE {where} ORDER BY {order} LIMIT ?",
            [*args, limit]).fetchall()
        return [self._symbol(r) for r in rows]

    def symbol_count(self, where: str, args: list) -> int:
        return self._reader().execute(f"SELECT COUNT(*) FROM symbols s WHERE {where}",
                                      args).fetchone()[0]

    def _symbol(self, r) -> dict:
        detail = json.loads(self.cipher.open_text(r[7]))
        return {"id": r[0], "kind": r[1], "name": r[2], "parent": r[3], "bases": json.loads(r[4]),
                "language": r[5], "line": r[6], "signature": detail.get("signature", ""),
                "doc": detail.get("doc", ""), "file_path": r[8], "source": r[9],
                # Rows stored before declarations were told apart count as definitions.
                "definition": detail.get("definition", True), "document_id": r[10]}

    def similar_names(self, name: str, kinds: tuple, limit: int = 10) -> list[str]:
        return similar(self._reader(), name, kinds, limit)

    def symbol_stats(self) -> dict:
        conn = self._reader()
        kinds = dict(conn.execute("SELECT kind, COUNT(*) FROM symbols GROUP BY kind").fetchall())
        langs = dict(conn.execute("SELECT language, COUNT(*) FROM symbols GROUP BY language"))
        files = conn.execute("SELECT COUNT(DISTINCT document_id) FROM symbols").fetchone()[0]
        edges = 0
        for (bases,) in conn.execute("SELECT bases FROM symbols WHERE bases != '[]'"):
            edges += len(json.loads(bases))
        return {"total_symbols": sum(kinds.values()), "by_kind": kinds, "by_language": langs,
                "files": files, "inheritance_edges": edges}

    # --- whole-database copies ---------------------------------------------------------

    def snapshot_to(self, target: Path) -> None:
        """A consistent copy of the live database (SQLite's online backup)."""
        source = connect(self.path)
        private_database(target)
        dest = sqlite3.connect(str(target))
        try:
            source.backup(dest)
            # A copy is a single file: no write-ahead log beside it.
            dest.execute("PRAGMA journal_mode=DELETE")
        finally:
            dest.close()
            source.close()

    def replace_from(self, staged: Path, cipher: Cipher) -> None:
        """Swap in a finished copy in one write: readers see the old or the new data, never
        a mix, and a failure leaves the live database as it was."""
        src = sqlite3.connect(str(staged))
        try:
            with self.write_lock:
                src.backup(self._writer)
                self.swaps += 1
        finally:
            src.close()
        self.cipher = cipher
        self.key_problem = ""
        if not self.check():
            self._own_per_source()  # a backup taken before sources owned their paths


def key_problem(stored: str, current: str) -> str:
    if stored == current:
        return ""
    if not stored:
        return ("the index was stored without encryption but VELMO_ENCRYPTION_KEY is now set;"
                " restore a backup or move data/velmo.db aside to start a new index")
    if not current:
        return "the index is encrypted but no VELMO_ENCRYPTION_KEY is set"
    return "the index was written under a different encryption key"


def reseal_database(path: Path, old: Cipher, new: Cipher) -> None:
    """Re-encrypt every sealed value of a database copy from one key state to another."""
    conn = sqlite3.connect(str(path), isolation_level=None)
    try:
        conn.execute("BEGIN")
        for table, column in (("chunks", "body"), ("symbols", "detail")):
            rows = conn.execute(f"SELECT id, {column} FROM {table}").fetchall()
            for row_id, blob in rows:
                conn.execute(f"UPDATE {table} SET {column}=? WHERE id=?",
                             (new.seal(old.open(blob)), row_id))
        conn.execute("INSERT OR REPLACE INTO meta(key, value) VALUES('key_check', ?)",
                     (key_check(new.key),))
        conn.execute("COMMIT")
    finally:
        conn.close()


def _document_filters(source: str, language: str) -> tuple[str, list]:
    """The SQL conditions (on documents `d`) and their arguments for a search's filters."""
    filters, args = "", []
    if source:
        filters += " AND d.source=?"
        args.append(source)
    if language:
        filters += " AND d.language=? COLLATE NOCASE"
        args.append(language)
    return filters, args


def _doc_row(conn, row) -> dict | None:
    if row is None:
        return None
    doc = dict(row)
    doc["file_type"] = "code" if doc["collection"] == "code" else "document"
    return doc


def _fts_term(term: str) -> str:
    # Terms are word characters only, so quoting makes each a plain token, never syntax.
    return '"' + term.replace('"', '""') + '"'


