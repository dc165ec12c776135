"""Backups: a folder holding manifest.json, a consistent copy of the database and the
mirrored files. A restore runs alone (the store's gate holds ingestion, deletion and backups
off) and builds a complete staged copy, re-encrypted under the current key, before it touches
the live data. It then moves the live file folders aside, the staged ones in, and swaps the
database last, in one transaction: any failure before that moves the folders back. A journal
beside the staged copy lets the next start finish or undo a restore that a crash cut short;
the swapped-in database carries the restore's id, which tells which of the two applies.

Only a backup that is ours alone is restored (the folder and every part of it ours or root's,
writable by nobody else), and a restore reads it only through the folder handle it opened and
checked. Whether this installation wrote it is told by a keyed check (backup_origin)."""

import errno
import hashlib
import json
import os
import re
import secrets
import shutil
import sqlite3
import stat
import time
import uuid
from pathlib import Path

from . import backup_origin, logs
from .backup_origin import ContentDigest
from .crypto import Cipher, CryptoError, at_rest, key_check
from .gate import RestoreInProgress
from .ingest import MIRROR_TEMP, clean_job_id
from .settings import parse_key
from .store import COLLECTIONS, Store, private_database, reseal_database
from .text import counted, human_size

MANIFEST = "manifest.json"
FORMAT = "velmo-backup"
JOURNAL = "restore.json"
_STAGING = ".restore-"
# The job id of the restore that made a staging folder: its next start reports to that job.
_JOB_FILE = "job-id"
# A backup is built as ".<name>-<random>.partial" beside its final place, and renamed when
# complete; its database is first copied into the data folder under SNAPSHOT_PREFIX.
PARTIAL_PREFIX = ".velmo-backup-"
PARTIAL_SUFFIX = ".partial"
SNAPSHOT_PREFIX = ".velmo-snapshot-"


class BackupError(Exception):
    pass


def _progress(kind: str, job_id: str, percent: int, message: str) -> None:
    suffix = f" [job={job_id}]" if job_id else ""
    logs.get().info("%s progress: %d%% - %s%s", kind, percent, " ".join(message.split()), suffix)


def _slug(label: str) -> str:
    return re.sub(r"[^A-Za-z0-9._-]+", "-", label.strip()).strip("-.")[:60]


# --- the backup folder, built and checked through directory handles -------------------------
# The output folder may be anyone's choice (output_dir takes any path), so nothing is written
# by a path that another account could redirect: the unfinished backup is a 0700 folder of a
# random name, opened once, and everything inside it is created through that handle, new and
# without following links. It is renamed into place and then checked there.

_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_MAX_MANIFEST_BYTES = 1024 * 1024
_COPY_CHUNK = 1024 * 1024


def _shared_folder_problem(info: os.stat_result) -> str:
    """Why another account could rename or replace entries of this folder, or ""."""
    if info.st_uid not in (os.geteuid(), 0):
        return f"belongs to another user (uid {info.st_uid})"
    if info.st_mode & 0o022 and not info.st_mode & stat.S_ISVTX:
        return (f"can be written by other users (mode {stat.S_IMODE(info.st_mode):04o})"
                " without the sticky bit")
    return ""


def _closed(info: os.stat_result) -> bool:
    """Only its owner, us or root, may pass through this folder: nobody else reaches below it."""
    return info.st_uid in (os.geteuid(), 0) and not info.st_mode & 0o011


def _shared_on_the_way(output_dir: Path) -> tuple[str, str]:
    """The first folder on the way to output_dir (itself included) whose entries another account
    could rename or replace, with the reason; ("", "") when there is none. Every folder passed
    through counts, also those that a link leads through, as far as they exist; below a folder
    that no other account may enter, nothing does."""
    parts = output_dir.parts
    ends = [Path(*parts[:n]) for n in range(1, len(parts))] + [output_dir]
    for end in ends:
        real = Path(os.path.realpath(end))
        reachable = True
        for folder in [*reversed(real.parents), real]:
            try:
                info = os.stat(folder)
            except OSError:
                break  # not there yet: made by us, 0700
            problem = _shared_folder_problem(info)
            if reachable and problem:
                return str(folder), problem
            if _closed(info):
                reachable = False
    return "", ""


def _refuse_shared(output_dir: Path) -> None:
    folder, problem = _shared_on_the_way(output_dir)
    if not problem:
        return
    advice = (" Use a folder that only you can change (chmod go-w), or leave output_dir empty"
              " for the default folder")
    if folder == os.path.realpath(output_dir):
        raise BackupError(f"Backup folder {output_dir} {problem}: another account could replace"
                          " the backup while it is written." + advice)
    raise BackupError(f"Backup folder {output_dir} is inside {folder}, which {problem}: another"
                      " account could rename or replace what it holds, and put a backup of its"
                      " own at the path reported." + advice)


def _open_output(output_dir: Path) -> int:
    _refuse_shared(output_dir)  # before anything is made in such a place
    try:
        output_dir.mkdir(parents=True, exist_ok=True, mode=0o700)
        fd = os.open(output_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as err:
        raise BackupError(f"Cannot create backup folder {output_dir}: {err.strerror or err}")
    try:
        _refuse_shared(output_dir)
    except BackupError:
        os.close(fd)
        raise
    return fd


def _same(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _new_file(parent_fd: int | None, name) -> int:
    return os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                   0o600, dir_fd=parent_fd)


def _copy_opened(src: int, parent_fd: int | None, name, content: ContentDigest,
                 shown: str) -> int:
    """A new 0600 file `name` in parent_fd with what the handle src reads (closed here) and its
    times; its digest goes into content as `shown`. Gives its size."""
    try:
        info = os.fstat(src)
        dst = _new_file(parent_fd, name)
        size, digest = 0, hashlib.sha256()
        try:
            while chunk := os.read(src, _COPY_CHUNK):
                _write_all(dst, chunk)
                digest.update(chunk)
                size += len(chunk)
            os.utime(dst, ns=(info.st_atime_ns, info.st_mtime_ns))
        finally:
            os.close(dst)
    finally:
        os.close(src)
    content.add(shown, size, digest.digest())
    return size


def _copy_file_into(source: str, parent_fd: int, name: str, content: ContentDigest,
                    shown: str) -> int:
    src = os.open(source, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    return _copy_opened(src, parent_fd, name, content, shown)


def _copy_tree_into(source: Path, parent_fd: int, name: str, content: ContentDigest,
                    shown: str) -> tuple[int, int]:
    """The live folder source copied as `name` into parent_fd: folders and regular files only,
    half-written mirrored copies left out. Gives (bytes, files)."""
    os.mkdir(name, 0o700, dir_fd=parent_fd)
    fd = os.open(name, _DIR_FLAGS, dir_fd=parent_fd)
    size = count = 0
    try:
        with os.scandir(source) as found:
            entries = sorted(found, key=lambda e: e.name)
        for entry in entries:
            inner = f"{shown}/{entry.name}"
            if entry.is_dir(follow_symlinks=False):
                more, files = _copy_tree_into(Path(entry.path), fd, entry.name, content, inner)
            elif entry.is_file(follow_symlinks=False) and not MIRROR_TEMP.match(entry.name):
                try:
                    more, files = _copy_file_into(entry.path, fd, entry.name, content, inner), 1
                except FileNotFoundError:
                    continue  # deleted while the backup ran
            else:
                continue
            size += more
            count += files
    finally:
        os.close(fd)
    return size, count


def _write_new(parent_fd: int, name: str, data: bytes) -> None:
    fd = _new_file(parent_fd, name)
    try:
        _write_all(fd, data)
    finally:
        os.close(fd)


def _empty(fd: int) -> None:
    """Removes everything inside the opened folder, following no link."""
    for name in os.listdir(fd):
        try:
            if stat.S_ISDIR(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode):
                shutil.rmtree(name, dir_fd=fd)
            else:
                os.unlink(name, dir_fd=fd)
        except FileNotFoundError:
            pass


def _rename_into_place(out_fd: int, partial: str, base: str, mine: os.stat_result) -> str:
    """Gives the name the finished folder now has in out_fd; an existing entry is never
    replaced."""
    try:
        if not _same(os.stat(partial, dir_fd=out_fd, follow_symlinks=False), mine):
            raise BackupError(_SWAPPED)
    except FileNotFoundError:
        raise BackupError(_SWAPPED)
    for n in range(1, 1000):
        name = base if n == 1 else f"{base}-{n}"
        try:
            os.stat(name, dir_fd=out_fd, follow_symlinks=False)
            continue
        except FileNotFoundError:
            pass
        try:
            os.rename(partial, name, src_dir_fd=out_fd, dst_dir_fd=out_fd)
        except OSError as err:
            # Taken in the meantime (someone else's entry in a shared sticky folder).
            if err.errno in (errno.EEXIST, errno.ENOTEMPTY, errno.ENOTDIR, errno.EISDIR,
                             errno.EPERM):
                continue
            raise
        return name
    raise BackupError("no free name for the backup folder")


_SWAPPED = ("the unfinished backup folder was moved or replaced by someone else while it was"
            " written; nothing of it is kept")


def create(store: Store, data_dir: Path, output_dir: Path, label: str, job_id: str) -> dict:
    try:
        with store.gate.new_work():
            return _create(store, data_dir, output_dir, label, job_id)
    except RestoreInProgress as err:
        raise BackupError(str(err))


def _create(store: Store, data_dir: Path, output_dir: Path, label: str, job_id: str) -> dict:
    _progress("Backup", job_id, 5, "Starting backup")
    try:
        key = backup_origin.installation_key(data_dir, create=True)
    except backup_origin.BackupKeyError as err:
        raise BackupError(f"Backup failed: {err}")
    out = _open_output(output_dir)
    stamp = time.strftime("%Y%m%d-%H%M%S", time.gmtime())
    base = f"velmo-backup-{stamp}" + (f"-{_slug(label)}" if _slug(label) else "")
    partial = f".{base}-{secrets.token_hex(6)}{PARTIAL_SUFFIX}"
    snapshot = data_dir / f"{SNAPSHOT_PREFIX}{secrets.token_hex(6)}.db"
    folder_fd, mine, placed = -1, None, ""
    try:
        os.mkdir(partial, 0o700, dir_fd=out)
        folder_fd = os.open(partial, _DIR_FLAGS, dir_fd=out)
        os.fchmod(folder_fd, 0o700)  # it holds the index and names in the clear
        mine = os.fstat(folder_fd)
        _progress("Backup", job_id, 15, "Copying database")
        # The copy is made in the private data folder and then written in through the handle.
        store.snapshot_to(snapshot)
        counts = _db_counts(snapshot)
        check = _db_key_check(snapshot)
        content = ContentDigest()
        db_bytes = _copy_file_into(str(snapshot), folder_fd, "velmo.db", content, "velmo.db")
        _drop_snapshot(snapshot)
        _progress("Backup", job_id, 50, "Copying document and code files")
        files_bytes, file_count = 0, 0
        for coll in COLLECTIONS:
            live = data_dir / coll
            if live.is_dir():
                size, count = _copy_tree_into(live, folder_fd, coll, content, coll)
                files_bytes += size
                file_count += count
        manifest = {
            "format": FORMAT, "version": 1,
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "label": label, "encryption_enabled": bool(check), "key_check": check,
            "at_rest": at_rest(bool(check)),
            "sizes": {"database_bytes": db_bytes, "files_bytes": files_bytes,
                      "total_bytes": db_bytes + files_bytes},
            "file_count": file_count, **counts,
            backup_origin.CONTENT_DIGEST: content.hexdigest(),
        }
        backup_origin.sign(key, manifest)
        _progress("Backup", job_id, 90, "Writing manifest")
        _write_new(folder_fd, MANIFEST, json.dumps(manifest, indent=2).encode("utf-8"))
        placed = _rename_into_place(out, partial, base, mine)
        final = output_dir / placed
        _check_in_place(final, mine, manifest)
    except BackupError:
        _abandon(out, folder_fd, mine, partial, placed)
        raise
    except (OSError, sqlite3.Error) as err:
        _abandon(out, folder_fd, mine, partial, placed)
        raise BackupError(f"Backup failed: {err}")
    finally:
        _drop_snapshot(snapshot)
        if folder_fd >= 0:
            os.close(folder_fd)
        os.close(out)
    _progress("Backup", job_id, 100, f"Backup created: {final}")
    return _entry(final, manifest, key)


def _check_in_place(final: Path, mine: os.stat_result, manifest: dict) -> None:
    """The folder the path now leads to must be the one written, whole, with its manifest."""
    try:
        fd = os.open(final, _DIR_FLAGS)
    except OSError:
        raise BackupError(_SWAPPED)
    try:
        if not _same(os.fstat(fd), mine):
            raise BackupError(_SWAPPED)
        if _read_manifest_at(fd) != manifest:
            raise BackupError(_SWAPPED)
        problem = _whole_problem(fd, manifest)
        if problem:
            raise BackupError(f"the backup is not whole after it was written: {problem}")
    finally:
        os.close(fd)


def _abandon(out_fd: int, folder_fd: int, mine: os.stat_result | None, partial: str,
             placed: str) -> None:
    """Empties the folder written (wherever it went) and removes it from the output folder
    when it is still there; an entry that is not it is left alone."""
    if folder_fd < 0 or mine is None:
        return
    try:
        _empty(folder_fd)
    except OSError as err:
        logs.get().error("Cannot empty an abandoned backup folder: %s", err)
    for name in (placed, partial):
        if not name:
            continue
        try:
            if _same(os.stat(name, dir_fd=out_fd, follow_symlinks=False), mine):
                os.rmdir(name, dir_fd=out_fd)
        except OSError:
            pass


def _drop_snapshot(path: Path) -> None:
    for suffix in ("", "-journal"):
        try:
            os.unlink(f"{path}{suffix}")
        except FileNotFoundError:
            pass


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


def _entry(path: Path, manifest: dict, key: bytes | None) -> dict:
    total = int(manifest.get("sizes", {}).get("total_bytes", 0) or 0)
    here = backup_origin.written_here(key, manifest)
    return {
        "path": str(path), "name": path.name, "timestamp": str(manifest.get("timestamp", "")),
        "label": str(manifest.get("label", "") or ""), "size_bytes": total,
        "size_human": human_size(total),
        "encryption_enabled": bool(manifest.get("encryption_enabled", False)),
        "documents": int(manifest.get("documents", 0) or 0),
        "chunks": int(manifest.get("chunks", 0) or 0),
        "written_here": here, "origin": backup_origin.HERE if here else backup_origin.UNKNOWN,
    }


def _read_manifest_at(fd: int) -> dict | None:
    """The manifest of the opened folder; None when there is none (a link is none)."""
    try:
        mfd = os.open(MANIFEST, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                      dir_fd=fd)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(mfd).st_mode):
            return None
        data = os.read(mfd, _MAX_MANIFEST_BYTES + 1)
    finally:
        os.close(mfd)
    if len(data) > _MAX_MANIFEST_BYTES:
        return None
    try:
        manifest = json.loads(data.decode("utf-8"))
    except ValueError:
        return None
    return manifest if isinstance(manifest, dict) and manifest.get("format") == FORMAT else None


class _NotWhole(Exception):
    pass


def _not_yours(info: os.stat_result, shown: str) -> str:
    """Why another account could have put this part of a backup there or could change it, or "":
    every part must be ours (or root's) and writable by its owner alone."""
    if info.st_uid not in (os.geteuid(), 0):
        return f"{shown} belongs to another user (uid {info.st_uid})"
    if info.st_mode & 0o022:
        return f"{shown} can be changed by other users (mode {stat.S_IMODE(info.st_mode):04o})"
    return ""


def _open_folder(parent_fd: int, name: str, shown: str) -> int:
    try:
        fd = os.open(name, _DIR_FLAGS, dir_fd=parent_fd)
    except OSError:
        raise _NotWhole(f"{shown} is a link or not a folder")
    problem = _not_yours(os.fstat(fd), shown)
    if problem:
        os.close(fd)
        raise _NotWhole(problem)
    return fd


def _open_part(parent_fd: int, name: str, shown: str) -> int:
    """A file of the backup opened through its folder's handle, and checked as opened."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                     dir_fd=parent_fd)
    except OSError:
        raise _NotWhole(f"{shown} is a link or not a regular file")
    info = os.fstat(fd)
    problem = ("" if stat.S_ISREG(info.st_mode) else f"{shown} is a link or not a regular file")
    problem = problem or _not_yours(info, shown)
    if problem:
        os.close(fd)
        raise _NotWhole(problem)
    return fd


def _tree_count(parent_fd: int, name: str, shown: str) -> tuple[int, int]:
    """(bytes, files) below the folder `name` of parent_fd; a link anywhere, or a part that is
    not ours, makes it not whole."""
    fd = _open_folder(parent_fd, name, shown)
    size = count = 0
    try:
        for entry in os.listdir(fd):
            info = os.stat(entry, dir_fd=fd, follow_symlinks=False)
            if stat.S_ISDIR(info.st_mode):
                more, files = _tree_count(fd, entry, f"{shown}/{entry}")
                size, count = size + more, count + files
            elif stat.S_ISREG(info.st_mode):
                problem = _not_yours(info, f"{shown}/{entry}")
                if problem:
                    raise _NotWhole(problem)
                size, count = size + info.st_size, count + 1
            else:
                raise _NotWhole(f"{shown}/{entry} is a link or not a regular file")
    finally:
        os.close(fd)
    return size, count


def _count_problem(manifest: dict, db_bytes: int, files_bytes: int, file_count: int) -> str:
    sizes = manifest.get("sizes") if isinstance(manifest.get("sizes"), dict) else {}
    want = sizes.get("database_bytes")
    if isinstance(want, int) and db_bytes != want:
        return f"its database copy has {db_bytes} bytes where the manifest says {want}"
    want_count, want_bytes = manifest.get("file_count"), sizes.get("files_bytes")
    if isinstance(want_count, int) and file_count != want_count:
        return f"it holds {file_count} files where the manifest lists {want_count}"
    if isinstance(want_bytes, int) and files_bytes != want_bytes:
        return f"its files hold {files_bytes} bytes where the manifest says {want_bytes}"
    return ""


def _whole_problem(fd: int, manifest: dict) -> str:
    """What makes the opened backup folder differ from its manifest or not ours alone, or ""
    when it is whole and ours."""
    problem = _not_yours(os.fstat(fd), "its folder")
    if problem:
        return problem
    db_bytes = 0  # the size of the last part below, the database copy
    for part in (MANIFEST, "velmo.db"):
        try:
            info = os.stat(part, dir_fd=fd, follow_symlinks=False)
        except FileNotFoundError:
            return "its database copy is missing" if part == "velmo.db" else f"{part} is missing"
        if not stat.S_ISREG(info.st_mode):
            return ("its database copy is a link or not a regular file" if part == "velmo.db"
                    else f"{part} is a link or not a regular file")
        problem = _not_yours(info, part)
        if problem:
            return problem
        db_bytes = info.st_size
    size = count = 0
    try:
        for coll in COLLECTIONS:
            try:
                os.stat(coll, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:
                continue
            more, files = _tree_count(fd, coll, coll)
            size, count = size + more, count + files
    except _NotWhole as err:
        return str(err)
    except OSError as err:
        return f"its files cannot be read: {err.strerror or err}"
    return _count_problem(manifest, db_bytes, size, count)


def _key_or_none(data_dir: Path) -> bytes | None:
    """The installation's key for telling its own backups; without a usable one, no backup is
    known to it (and each is still listed and restorable as such)."""
    try:
        return backup_origin.installation_key(data_dir, create=False)
    except backup_origin.BackupKeyError as err:
        logs.get().error("Backups cannot be told as this installation's: %s", err)
        return None


def scan_backups(folder: Path, data_dir: Path) -> tuple[list[dict], list[dict]]:
    """The whole backups of ours in folder, newest first, and the ones that look like backups
    but are not whole or not ours alone (a link, a missing or changed part, a part of another
    account), each with the reason. Nothing is followed."""
    entries, skipped = [], []
    try:
        folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return entries, skipped
    key = _key_or_none(data_dir)
    try:
        for name in sorted(os.listdir(folder_fd)):
            if name.startswith("."):
                continue
            path = folder / name
            try:
                info = os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
            except OSError:
                continue
            if stat.S_ISLNK(info.st_mode):
                if (path / MANIFEST).is_file():
                    skipped.append({"name": name, "path": str(path),
                                    "reason": "a link to a folder elsewhere, not a backup here"})
                continue
            if not stat.S_ISDIR(info.st_mode):
                continue
            try:
                fd = os.open(name, _DIR_FLAGS, dir_fd=folder_fd)
            except OSError:
                continue
            try:
                manifest = _read_manifest_at(fd)
                problem = _whole_problem(fd, manifest) if manifest is not None else ""
            finally:
                os.close(fd)
            if manifest is None:
                continue
            if problem:
                skipped.append({"name": name, "path": str(path), "reason": problem})
            else:
                entries.append(_entry(path, manifest, key))
    finally:
        os.close(folder_fd)
    entries.sort(key=lambda e: (e["timestamp"], e["name"]), reverse=True)
    return entries, skipped


def list_backups(folder: Path, data_dir: Path) -> list[dict]:
    return scan_backups(folder, data_dir)[0]


def _open_backup(backup: Path) -> tuple[int, Path, dict]:
    """The backup folder opened once, with its manifest: a restore reads nothing of the backup
    but through this handle, so a folder or file swapped in at its path afterwards is never
    read. A link its owner gives is followed; what it leads to must be whole and ours."""
    try:
        fd = os.open(backup, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except NotADirectoryError:
        if backup.name == MANIFEST:
            return _open_backup(backup.parent)
        raise BackupError(f"Backup folder not found: {backup}")
    except FileNotFoundError:
        raise BackupError(f"Backup folder not found: {backup}")
    except OSError as err:
        raise BackupError(f"Cannot open backup folder {backup}: {err.strerror or err}")
    try:
        # Whose it is comes first: nothing of another account's folder is worth reading.
        problem = _not_yours(os.fstat(fd), "its folder")
        if not problem:
            manifest = _read_manifest_at(fd)
            if manifest is None:
                raise BackupError(f"No {MANIFEST} of a Velmo backup in {backup}")
            problem = _whole_problem(fd, manifest)
        if problem:
            raise BackupError(f"Backup {backup} cannot be restored: {problem}")
    except BaseException:
        os.close(fd)
        raise
    return fd, backup, manifest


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
    backup_fd, folder, manifest = _open_backup(backup_path)
    try:
        return _restore_from(store, data_dir, current, backup_fd, folder, manifest,
                             old_key_text, job_id)
    finally:
        os.close(backup_fd)


def _restore_from(store: Store, data_dir: Path, current: Cipher, backup_fd: int, folder: Path,
                  manifest: dict, old_key_text: str, job_id: str) -> dict:
    here = backup_origin.written_here(_key_or_none(data_dir), manifest)
    if not here:
        logs.get().warning("Restoring backup %s, which is %s: it is yours and whole, but its"
                           " manifest does not carry this installation's check",
                           folder, backup_origin.UNKNOWN)
    wanted = str(manifest.get("key_check", "") or "")
    source = _source_cipher(wanted, current, old_key_text)
    restore_id = uuid.uuid4().hex[:12]
    staging = data_dir / f"{_STAGING}{restore_id}"
    try:
        staging.mkdir(parents=True)
        if job_id:
            (staging / _JOB_FILE).write_text(job_id, encoding="utf-8")
        _progress("Restore", job_id, 15, "Copying database")
        staged_db = staging / "velmo.db"
        content = ContentDigest()
        db_bytes = _copy_database(backup_fd, staged_db, content)
        private_database(staged_db)
        dst = sqlite3.connect(str(staged_db))
        try:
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
        resealing = key_check(source.key) != key_check(current.key)
        if resealing:
            _progress("Restore", job_id, 35, "Re-encrypting under the current key")
            reseal_database(staged_db, source, current)
        _progress("Restore", job_id, 55, "Copying document and code files")
        for coll in COLLECTIONS:
            _copy_files(backup_fd, coll, staging / coll, source if resealing else None, current,
                        content)
        _check_what_was_read(folder, manifest, here, content, db_bytes)
        _progress("Restore", job_id, 80, "Replacing live data")
        _swap_in(store, data_dir, staging, restore_id, staged_db, current)
        if store.failure:
            logs.get().error("The restored knowledge base failed its check: %s", store.failure)
    except _NotWhole as err:
        raise BackupError(f"Backup {folder} cannot be restored: {err}")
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
    origin = backup_origin.HERE if here else backup_origin.UNKNOWN
    _progress("Restore", job_id, 100, f"Restore complete ({origin}):"
              f" {counted(docs, 'document')}, {counted(chunks, 'chunk')}")
    return {"backup_path": str(folder), "documents": docs, "chunks": chunks,
            "re_encrypted": resealing, "encryption_enabled": current.enabled,
            "timestamp": manifest.get("timestamp", ""), "label": manifest.get("label", ""),
            "written_here": here, "origin": origin}


def _check_what_was_read(folder: Path, manifest: dict, here: bool, content: ContentDigest,
                         db_bytes: int) -> None:
    """What the restore read must be the backup its manifest describes; for a backup of this
    installation, byte for byte."""
    problem = _count_problem(manifest, db_bytes, content.size - db_bytes, content.count - 1)
    if problem:
        raise BackupError(f"Backup {folder} changed while it was read: {problem}")
    if here and manifest.get(backup_origin.CONTENT_DIGEST) != content.hexdigest():
        raise BackupError(f"Backup {folder} was changed after it was written: its files differ"
                          " from those its manifest records")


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
    swapping the database is undone, one cut short after the swap is finished. Each says so to
    the job that ran it: a job whose backend stopped waits for this word."""
    log = logs.get()
    for staging in sorted(data_dir.glob(f"{_STAGING}*")):
        job_id = _job_of(staging)
        journal_path = staging / JOURNAL
        swapped = store.meta("restore_id") == staging.name[len(_STAGING):]
        try:
            journal = json.loads(journal_path.read_text(encoding="utf-8"))
        except FileNotFoundError:
            # Either it never got to the live data, or it had finished all but the clean-up.
            shutil.rmtree(staging, ignore_errors=True)
            if swapped:
                _finished_at_start(store, job_id)
            elif job_id:
                log.error("Restore failed [job=%s]: the backend stopped before the restore"
                          " changed any live data; the previous data is in place", job_id)
            continue
        except (OSError, ValueError) as err:
            log.error("Cannot read the journal of an interrupted restore in %s: %s; left as it"
                      " is", staging, err)
            continue
        if store.meta("restore_id") == journal.get("id"):
            log.warning("Finishing a restore that was interrupted after its database swap")
            shutil.rmtree(staging, ignore_errors=True)
            _finished_at_start(store, job_id)
            continue
        try:
            _undo_moves(data_dir, staging, journal["plan"])
        except (OSError, KeyError) as err:
            log.error("Cannot undo the interrupted restore in %s: %s; left as it is",
                      staging, err)
            continue
        log.warning("Undid a restore that was interrupted before its database swap:"
                    " the previous data is back")
        shutil.rmtree(staging, ignore_errors=True)
        if job_id:
            log.error("Restore failed [job=%s]: the backend stopped during the restore, before"
                      " its database swap; its next start put the previous data back", job_id)


def _finished_at_start(store: Store, job_id: str) -> None:
    counts = store.stats()
    docs = sum(counts[c]["documents"] for c in COLLECTIONS)
    chunks = sum(counts[c]["chunks"] for c in COLLECTIONS)
    _progress("Restore", job_id, 100, "Restore completed at the next start of the backend:"
              f" {counted(docs, 'document')}, {counted(chunks, 'chunk')}")


def _job_of(staging: Path) -> str:
    try:
        return clean_job_id((staging / _JOB_FILE).read_text(encoding="utf-8").strip())
    except (OSError, ValueError):
        return ""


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


def _copy_database(backup_fd: int, staged_db: Path, content: ContentDigest) -> int:
    return _copy_opened(_open_part(backup_fd, "velmo.db", "velmo.db"), None, staged_db, content,
                        "velmo.db")


def _copy_files(backup_fd: int, coll: str, dst: Path, old: Cipher | None, new: Cipher,
                content: ContentDigest) -> None:
    """The backup's folder coll, read through handles only, copied to dst (re-sealed from the
    old key to the new one when old is given)."""
    try:
        os.stat(coll, dir_fd=backup_fd, follow_symlinks=False)
    except FileNotFoundError:
        return
    _copy_tree_from(backup_fd, coll, dst, old, new, content, coll)


def _copy_tree_from(parent_fd: int, name: str, dst: Path, old: Cipher | None, new: Cipher,
                    content: ContentDigest, shown: str) -> None:
    fd = _open_folder(parent_fd, name, shown)
    try:
        dst.mkdir(mode=0o700)
        for entry in sorted(os.listdir(fd)):
            inner = f"{shown}/{entry}"
            if stat.S_ISDIR(os.stat(entry, dir_fd=fd, follow_symlinks=False).st_mode):
                _copy_tree_from(fd, entry, dst / entry, old, new, content, inner)
                continue
            src = _open_part(fd, entry, inner)
            if old is None:
                _copy_opened(src, None, dst / entry, content, inner)
                continue
            try:
                data = _read_all(src)
            finally:
                os.close(src)
            content.add(inner, len(data), hashlib.sha256(data).digest())
            out = _new_file(None, dst / entry)
            try:
                _write_all(out, new.seal_file(old.open_file(data)))
            finally:
                os.close(out)
    finally:
        os.close(fd)


def _read_all(fd: int) -> bytes:
    chunks = []
    while chunk := os.read(fd, _COPY_CHUNK):
        chunks.append(chunk)
    return b"".join(chunks)
