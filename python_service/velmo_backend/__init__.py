"""Local knowledge base behind velmo.v1.RagService: SQLite FTS5 storage, ingestion, backups."""
