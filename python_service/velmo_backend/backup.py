"""Backups: a folder holding manifest.json, a consistent copy of the database and the
mirrored files. A restore runs alone (the store's gate holds ingestion, deletion and backups
off) and builds a complete staged copy, re-encrypted under the current key, before it touches
the live data. It then moves the live file folders aside, the staged ones in, and swaps the
database last, in one transaction: any failure before that moves the folders back. A journal
beside the staged copy lets the next start finish or undo a restore that a crash cut short;
the swapped-in database carries the restore's id, which tells which of the two applies."""

import json
import os
import re
import shutil
import sqlite3
import time
import uuid
from pathlib import Path

from . import logs
from .crypto import Cipher, CryptoError, at_rest, key_check
from .gate import RestoreInProgress
from .settings import parse_key
from .store import COLLECTIONS, Store, private_database, private_folder, reseal_database
from .text import counted, human_size

MANIFEST = "manifest.json"
FORMAT = "velmo-backup"
JOURNAL = "restore.json"
_STAGING = ".restore-"
# A backup is built as ".<name>.partial" beside its final place, and renamed when complete.
PARTIAL_PREFIX = ".velmo-backup-"
PARTIAL_SUFFIX = ".partial"


class BackupError(Exception):
    pass


def _progress(kind: str, job_id: str, percent: int, message: str) -> None:
    suffix = f" [job={job_id}]" if job_id else ""
    logs.get().info("%s progress: %d%% - %s%s", kind, percent, " ".join(message.split()), suffix)


def _tree_size(path: Path) -> tuple[int, int]:
    size = count = 0
    for current, _, files in os.walk(path):
        for name in files:
            try:
                size += (Path(current) / name).stat().st_size
                count += 1
            except OSError:
                pass
    return size, count


def _slug(label: str) -> str:
    return re.sub(r"[^A-Za-z0-9._-]+", "-", label.strip()).strip("-.")[:60]


def create(store: Store, data_dir: Path, output_dir: Path, label: str, job_id: str) -> dict:
    try:
        with store.gate.new_work():
            return _create(store, data_dir, output_dir, label, job_id)
    except RestoreInProgress as err:
        raise BackupError(str(err))


def _create(store: Store, data_dir: Path, output_dir: Path, label: str, job_id: str) -> dict:
    _progress("Backup", job_id, 5, "Starting backup")
    try:
        output_dir.mkdir(parents=True, exist_ok=True)
    except OSError as err:
        raise BackupError(f"Cannot create backup folder {output_dir}: {err.strerror or err}")
    stamp = time.strftime("%Y%m%d-%H%M%S", time.gmtime())
    base = f"velmo-backup-{stamp}" + (f"-{_slug(label)}" if _slug(label) else "")
    name, n = base, 2
    while (output_dir / name).exists():
        name, n = f"{base}-{n}", n + 1
    final = output_dir / name
    partial = output_dir / f".{name}{PARTIAL_SUFFIX}"
    try:
        partial.mkdir(parents=True)
        private_folder(partial)  # it holds the index and names in the clear
        _progress("Backup", job_id, 15, "Copying database")
        store.snapshot_to(partial / "velmo.db")
        _progress("Backup", job_id, 50, "Copying document and code files")
        for coll in COLLECTIONS:
            live = data_dir / coll
            if live.is_dir():
                shutil.copytree(live, partial / coll, ignore=shutil.ignore_patterns(".*.tmp-*"))
        db_bytes = (partial / "velmo.db").stat().st_size
        files_bytes, file_count = 0, 0
        for coll in COLLECTIONS:
            size, count = _tree_size(partial / coll)
            files_bytes += size
            file_count += count
        counts = _db_counts(partial / "velmo.db")
        check = _db_key_check(partial / "velmo.db")
        manifest = {
            "format": FORMAT, "version": 1,
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "label": label, "encryption_enabled": bool(check), "key_check": check,
            "at_rest": at_rest(bool(check)),
            "sizes": {"database_bytes": db_bytes, "files_bytes": files_bytes,
                      "total_bytes": db_bytes + files_bytes},
            "file_count": file_count, **counts,
        }
        _progress("Backup", job_id, 90, "Writing manifest")
        (partial / MANIFEST).write_text(json.dumps(manifest, indent=2), encoding="utf-8")
        os.replace(partial, final)
    except BackupError:
        shutil.rmtree(partial, ignore_errors=True)
        raise
    except (OSError, sqlite3.Error) as err:
        shutil.rmtree(partial, ignore_errors=True)
        raise BackupError(f"Backup failed: {err}")
    _progress("Backup", job_id, 100, f"Backup created: {final}")
    return _entry(final, manifest)


def _db_counts(path: Path) -> dict:
    conn = sqlite3.connect(str(path))
    try:
        docs, chunks = conn.execute(
            "SELECT COUNT(*), COALESCE(SUM(chunk_count),0) FROM documents").fetchone()
        return {"documents": docs, "chunks": chunks}
    finally:
        conn.close()


def _db_key_check(path: Path) -> str:
    conn = sqlite3.connect(str(path))
    try:
        row = conn.execute("SELECT value FROM meta WHERE key='key_check'").fetchone()
        return row[0] if row else ""
    finally:
        conn.close()


def _entry(path: Path, manifest: dict) -> dict:
    total = int(manifest.get("sizes", {}).get("total_bytes", 0) or 0)
    return {
        "path": str(path), "name": path.name, "timestamp": str(manifest.get("timestamp", "")),
        "label": str(manifest.get("label", "") or ""), "size_bytes": total,
        "size_human": human_size(total),
        "encryption_enabled": bool(manifest.get("encryption_enabled", False)),
        "documents": int(manifest.get("documents", 0) or 0),
        "chunks": int(manifest.get("chunks", 0) or 0),
    }


def list_backups(folder: Path) -> list[dict]:
    entries = []
    if not folder.is_dir():
        return entries
    for child in folder.iterdir():
        if child.name.startswith(".") or not (child / MANIFEST).is_file():
            continue
        try:
            manifest = json.loads((child / MANIFEST).read_text(encoding="utf-8"))
        except (OSError, ValueError):
            continue
        if isinstance(manifest, dict) and manifest.get("format") == FORMAT:
            entries.append(_entry(child, manifest))
    entries.sort(key=lambda e: (e["timestamp"], e["name"]), reverse=True)
    return entries


def read_manifest(backup: Path) -> dict:
    if backup.is_file() and backup.name == MANIFEST:
        backup = backup.parent
    if not backup.is_dir():
        raise BackupError(f"Backup folder not found: {backup}")
    path = backup / MANIFEST
    if not path.is_file():
        raise BackupError(f"No {MANIFEST} in {backup}: not a Velmo backup")
    try:
        manifest = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as err:
        raise BackupError(f"Unreadable {MANIFEST} in {backup}: {err}")
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise BackupError(f"{path} is not a Velmo backup manifest")
    if not (backup / "velmo.db").is_file():
        raise BackupError(f"Backup {backup} has no database copy")
    manifest["_folder"] = str(backup)
    return manifest


def restore(store: Store, data_dir: Path, current: Cipher, backup_path: Path,
            old_key_text: str, job_id: str) -> dict:
    try:
        with store.gate.restoring():
            return _restore(store, data_dir, current, backup_path, old_key_text, job_id)
    except RestoreInProgress as err:
        raise BackupError(str(err))


def _restore(store: Store, data_dir: Path, current: Cipher, backup_path: Path,
             old_key_text: str, job_id: str) -> dict:
    _progress("Restore", job_id, 5, "Checking backup")
    manifest = read_manifest(backup_path)
    folder = Path(manifest["_folder"])
    wanted = str(manifest.get("key_check", "") or "")
    source = _source_cipher(wanted, current, old_key_text)
    restore_id = uuid.uuid4().hex[:12]
    staging = data_dir / f"{_STAGING}{restore_id}"
    try:
        staging.mkdir(parents=True)
        _progress("Restore", job_id, 15, "Copying database")
        staged_db = staging / "velmo.db"
        src = sqlite3.connect(f"file:{folder / 'velmo.db'}?mode=ro", uri=True)
        private_database(staged_db)
        dst = sqlite3.connect(str(staged_db))
        try:
            src.backup(dst)
            dst.execute("PRAGMA journal_mode=DELETE")
            if dst.execute("PRAGMA quick_check").fetchone()[0] != "ok":
                raise BackupError("the backup's database copy is damaged")
            if _db_key_check(staged_db) != wanted:
                raise BackupError("the backup's database does not match its manifest")
            # Once swapped in, this tells a later start that the swap was made.
            dst.execute("INSERT OR REPLACE INTO meta(key, value) VALUES('restore_id', ?)",
                        (restore_id,))
            dst.commit()
        finally:
            dst.close()
            src.close()
        resealing = key_check(source.key) != key_check(current.key)
        if resealing:
            _progress("Restore", job_id, 35, "Re-encrypting under the current key")
            reseal_database(staged_db, source, current)
        _progress("Restore", job_id, 55, "Copying document and code files")
        for coll in COLLECTIONS:
            _copy_files(folder / coll, staging / coll, source if resealing else None, current)
        _progress("Restore", job_id, 80, "Replacing live data")
        _swap_in(store, data_dir, staging, restore_id, staged_db, current)
        if store.failure:
            logs.get().error("The restored knowledge base failed its check: %s", store.failure)
    except CryptoError as err:
        raise BackupError(f"Restore failed: {err}")
    except (OSError, sqlite3.Error) as err:
        raise BackupError(f"Restore failed: {err}")
    finally:
        # Only once no journal asks for it: a staging folder that still has one holds the
        # previous data, which the next start puts back.
        if not (staging / JOURNAL).exists():
            shutil.rmtree(staging, ignore_errors=True)
    counts = store.stats()
    docs = sum(counts[c]["documents"] for c in COLLECTIONS)
    chunks = sum(counts[c]["chunks"] for c in COLLECTIONS)
    _progress("Restore", job_id, 100,
              f"Restore complete: {counted(docs, 'document')}, {counted(chunks, 'chunk')}")
    return {"backup_path": str(folder), "documents": docs, "chunks": chunks,
            "re_encrypted": resealing, "encryption_enabled": current.enabled,
            "timestamp": manifest.get("timestamp", ""), "label": manifest.get("label", "")}


def _swap_in(store: Store, data_dir: Path, staging: Path, restore_id: str, staged_db: Path,
             cipher: Cipher) -> None:
    """Live folders aside, staged folders in, then the database in one transaction. A failure
    on the way puts every folder back; the journal does the same for a crash."""
    plan = {coll: {"live": (data_dir / coll).exists(), "staged": (staging / coll).exists()}
            for coll in COLLECTIONS}
    _write_journal(staging, {"id": restore_id, "plan": plan})
    try:
        for coll in COLLECTIONS:
            if plan[coll]["live"]:
                os.replace(data_dir / coll, staging / f"old-{coll}")
            if plan[coll]["staged"]:
                os.replace(staging / coll, data_dir / coll)
        store.replace_from(staged_db, cipher)
    except Exception:
        _undo_moves(data_dir, staging, plan)
        (staging / JOURNAL).unlink(missing_ok=True)
        raise
    # The restored state is complete: the previous folders are no longer needed.
    (staging / JOURNAL).unlink(missing_ok=True)


def _write_journal(staging: Path, journal: dict) -> None:
    temp = staging / f"{JOURNAL}.tmp"
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(journal, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, staging / JOURNAL)


def _undo_moves(data_dir: Path, staging: Path, plan: dict) -> None:
    """Puts back the live folders that the plan moved aside, in reverse order; each step looks
    at what is on disk, so it serves a failure and an interrupted run alike."""
    for coll in reversed(COLLECTIONS):
        live, old, staged = data_dir / coll, staging / f"old-{coll}", staging / coll
        if plan[coll]["staged"] and not staged.exists() and live.exists():
            os.replace(live, staged)
        if plan[coll]["live"] and old.exists() and not live.exists():
            os.replace(old, live)


def recover_interrupted_restores(store: Store, data_dir: Path) -> None:
    """Run at start, before any other work: a restore cut short between moving the folders and
    swapping the database is undone, one cut short after the swap is finished."""
    log = logs.get()
    for staging in sorted(data_dir.glob(f"{_STAGING}*")):
        journal_path = staging / JOURNAL
        try:
            journal = json.loads(journal_path.read_text(encoding="utf-8"))
        except FileNotFoundError:
            shutil.rmtree(staging, ignore_errors=True)  # never got to the live data
            continue
        except (OSError, ValueError) as err:
            log.error("Cannot read the journal of an interrupted restore in %s: %s; left as it"
                      " is", staging, err)
            continue
        if store.meta("restore_id") == journal.get("id"):
            log.warning("Finishing a restore that was interrupted after its database swap")
        else:
            try:
                _undo_moves(data_dir, staging, journal["plan"])
            except (OSError, KeyError) as err:
                log.error("Cannot undo the interrupted restore in %s: %s; left as it is",
                          staging, err)
                continue
            log.warning("Undid a restore that was interrupted before its database swap:"
                        " the previous data is back")
        shutil.rmtree(staging, ignore_errors=True)


def _source_cipher(wanted: str, current: Cipher, old_key_text: str) -> Cipher:
    if not wanted:
        return Cipher(None)
    if key_check(current.key) == wanted:
        return current
    if old_key_text.strip():
        old = parse_key(old_key_text)
        if old is None:
            raise BackupError("old_encryption_key must be 64 hexadecimal digits")
        if key_check(old) == wanted:
            return Cipher(old)
        raise BackupError("old_encryption_key does not match the key this backup was made with")
    raise BackupError("This backup is encrypted under another key; pass the source machine's"
                      " key as old_encryption_key")


def _copy_files(src: Path, dst: Path, old: Cipher | None, new: Cipher) -> None:
    if not src.is_dir():
        return
    for current, _, files in os.walk(src):
        target_dir = dst / Path(current).relative_to(src)
        target_dir.mkdir(parents=True, exist_ok=True)
        for name in files:
            source_file = Path(current) / name
            if old is None:
                shutil.copy2(source_file, target_dir / name)
            else:
                data = old.open_file(source_file.read_bytes())
                (target_dir / name).write_bytes(new.seal_file(data))
