"""Settings read once from the environment the server hands us; paths are relative to the
working folder, which is the installation root."""

import os
import re
from dataclasses import dataclass
from pathlib import Path


def _env(name: str, default: str = "") -> str:
    value = os.environ.get(name, "").strip()
    return value if value else default


@dataclass(frozen=True)
class Settings:
    root: Path
    host: str
    port: int
    data_dir: Path
    log_dir: Path
    key: bytes | None  # 32-byte data key, or None for data in the clear
    key_error: str  # why a given key was refused ("" when fine)
    max_file_bytes: int  # a file to ingest above this is refused before it is read
    search_delay_ms: int  # VELMO_STANDIN_SEARCH_DELAY_MS: stands in for a slow store (tests)

    @property
    def db_path(self) -> Path:
        return self.data_dir / "velmo.db"

    @property
    def backup_dir(self) -> Path:
        value = _env("BACKUP_DEFAULT_DIR")
        return self.root / value if value else self.data_dir / "backups"

    def mirror_dir(self, collection: str) -> Path:
        return self.data_dir / collection


DEFAULT_MAX_FILE_MB = 100


def max_file_bytes() -> int:
    """INGEST_MAX_FILE_SIZE_MB as bytes; a value that is not a positive whole number gives the
    default."""
    text = _env("INGEST_MAX_FILE_SIZE_MB")
    megabytes = int(text) if text.isdigit() and int(text) > 0 else DEFAULT_MAX_FILE_MB
    return megabytes * 1024 * 1024


def parse_key(text: str) -> bytes | None:
    text = text.strip()
    if not re.fullmatch(r"[0-9a-fA-F]{64}", text):
        return None
    return bytes.fromhex(text)


def load() -> Settings:
    root = Path.cwd().resolve()
    log_dir = Path(_env("LOGGING_LOG_DIRECTORY", "logs"))
    if not log_dir.is_absolute():
        log_dir = root / log_dir
    port_text = _env("PYTHON_GRPC_PORT", "50051")
    try:
        port = int(port_text)
    except ValueError:
        raise SystemExit(f"invalid PYTHON_GRPC_PORT: {port_text!r}")
    key_text = _env("VELMO_ENCRYPTION_KEY")
    key = parse_key(key_text) if key_text else None
    key_error = ""
    if key_text and key is None:
        # Never fall back to the clear with a key the user meant to use.
        key_error = "VELMO_ENCRYPTION_KEY is not 64 hexadecimal digits"
    return Settings(
        root=root,
        host=_env("PYTHON_GRPC_HOST", "127.0.0.1"),
        port=port,
        data_dir=root / "data",
        log_dir=log_dir,
        key=key,
        key_error=key_error,
        max_file_bytes=max_file_bytes(),
        search_delay_ms=int(delay) if (delay := _env("VELMO_STANDIN_SEARCH_DELAY_MS")).isdigit() else 0,
    )
