"""The knowledge base's tables, and the change that brings a store written by an earlier
version to them. The store (store.py) opens the database and runs these."""

TOKENIZE = "porter unicode61 remove_diacritics 2"

# A document is one file as one source holds it: the same path (or the same bytes) under two
# sources is two documents, so deleting one source never takes another's files.
DOCUMENTS = """documents(
  id INTEGER PRIMARY KEY,
  collection TEXT NOT NULL,
  file_path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  source TEXT NOT NULL,
  language TEXT NOT NULL,
  chunk_count INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  mirror_path TEXT NOT NULL,
  ingested_at TEXT NOT NULL,
  UNIQUE(source, file_path))"""
DOCUMENT_COLUMNS = ("id, collection, file_path, file_name, source, language, chunk_count,"
                    " content_hash, size_bytes, mirror_path, ingested_at")
DOCUMENT_INDEXES = """
CREATE INDEX IF NOT EXISTS documents_path ON documents(file_path);
CREATE INDEX IF NOT EXISTS documents_hash ON documents(collection, content_hash);
CREATE INDEX IF NOT EXISTS documents_source ON documents(source);
CREATE INDEX IF NOT EXISTS documents_mirror ON documents(mirror_path);
"""

SCHEMA = f"""
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS {DOCUMENTS};
{DOCUMENT_INDEXES}
CREATE TABLE IF NOT EXISTS chunks(
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL,
  ordinal INTEGER NOT NULL,
  body BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS chunks_document ON chunks(document_id, ordinal);
CREATE VIRTUAL TABLE IF NOT EXISTS documents_fts USING fts5(body, terms, content='', tokenize='{TOKENIZE}');
CREATE VIRTUAL TABLE IF NOT EXISTS code_fts USING fts5(body, terms, content='', tokenize='{TOKENIZE}');
CREATE TABLE IF NOT EXISTS symbols(
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  parent TEXT NOT NULL,
  bases TEXT NOT NULL,
  language TEXT NOT NULL,
  line INTEGER NOT NULL,
  detail BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS symbols_name ON symbols(name);
CREATE INDEX IF NOT EXISTS symbols_name_nocase ON symbols(name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS symbols_parent ON symbols(parent);
CREATE INDEX IF NOT EXISTS symbols_document ON symbols(document_id);
CREATE VIRTUAL TABLE IF NOT EXISTS symbols_fts USING fts5(words, content='', tokenize='{TOKENIZE}');
"""


def own_per_source(conn) -> None:
    """A store written when a path could be held by one source only gets the per-source
    table, its rows, ids and indexes kept as they are. Runs inside the caller's transaction:
    on any failure the store stays as it was."""
    conn.execute(f"CREATE TABLE {DOCUMENTS.replace('documents(', 'documents_owned(', 1)}")
    conn.execute(f"INSERT INTO documents_owned({DOCUMENT_COLUMNS})"
                 f" SELECT {DOCUMENT_COLUMNS} FROM documents")
    conn.execute("DROP TABLE documents")
    conn.execute("ALTER TABLE documents_owned RENAME TO documents")
    for statement in filter(str.strip, DOCUMENT_INDEXES.split(";")):
        conn.execute(statement)
