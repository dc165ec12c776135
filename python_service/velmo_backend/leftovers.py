"""Leftovers of work cut short (a crash, a kill, a full disk) are removed at start-up, before
any new work begins: half-written mirrored copies, database copies of unfinished backups and
unfinished backup folders, and the socket folders of backends that were killed outright. They are
ours by their names (and, in a folder that others may share, their owner); nothing else is
touched."""

import os
import shutil
from pathlib import Path

from . import logs, rpc_socket
from .backup import PARTIAL_PREFIX, PARTIAL_SUFFIX, SNAPSHOT_PREFIX
from .ingest import MIRROR_TEMP
from .store import COLLECTIONS
from .text import human_size


def _tree_bytes(path: Path) -> int:
    total = 0
    for current, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(current, name)).st_size
            except OSError:
                pass
    return total


def remove(data_dir: Path, backup_dir: Path, socket_parent: Path | None = None) -> dict:
    """Removes them and logs one line saying what went (nothing when there was nothing).
    socket_parent is where backends make their socket folders (the temporary folder)."""
    temps = 0
    for coll in COLLECTIONS:
        for current, _, files in os.walk(data_dir / coll):
            for name in files:
                if MIRROR_TEMP.match(name):
                    try:
                        os.unlink(os.path.join(current, name))
                        temps += 1
                    except OSError:
                        pass
    try:
        snapshots = [p for p in data_dir.glob(f"{SNAPSHOT_PREFIX}*")
                     if p.is_file() and not p.is_symlink()]
    except OSError:
        snapshots = []
    for path in snapshots:
        try:
            path.unlink()
            temps += 1
        except OSError:
            pass
    partials, partial_bytes = [], 0
    try:
        candidates = sorted(backup_dir.iterdir()) if backup_dir.is_dir() else []
    except OSError:
        candidates = []
    for child in candidates:
        if (child.name.startswith(PARTIAL_PREFIX) and child.name.endswith(PARTIAL_SUFFIX)
                and child.is_dir() and not child.is_symlink()
                and child.lstat().st_uid == os.geteuid()):
            size = _tree_bytes(child)
            shutil.rmtree(child, ignore_errors=True)
            if not child.exists():
                partials.append(child.name)
                partial_bytes += size
    sockets = rpc_socket.remove_gone(socket_parent) if socket_parent else []
    if sockets:
        logs.get().info("Removed the socket folders of %d backends that are gone: %s",
                        len(sockets), ", ".join(sockets))
    if temps or partials:
        logs.get().info(
            "Removed leftovers of interrupted work: %d temporary files of mirrored and database copies in %s,"
            " %d unfinished backups in %s (%s)%s", temps, data_dir, len(partials), backup_dir,
            human_size(partial_bytes), (": " + ", ".join(partials)) if partials else "")
    return {"temporary_files": temps, "partial_backups": partials,
            "partial_bytes": partial_bytes, "socket_folders": sockets}
