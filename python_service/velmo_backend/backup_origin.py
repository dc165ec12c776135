"""Tells a backup written by this installation from any other: its manifest carries an
HMAC-SHA256, under a key that only this installation holds, over the manifest and a digest of
every file it lists. A hand-edited manifest, a changed file or a backup from elsewhere does not
verify. The key is created on first use, owner-only, in the private data folder."""

import hashlib
import hmac
import json
import os
import secrets
import stat
from pathlib import Path

KEY_FILE = "backup-signing.key"
_KEY_BYTES = 32
SIGNATURE = "signature"
CONTENT_DIGEST = "content_digest"
HERE = "written by this installation"
UNKNOWN = "not known to this installation"


class BackupKeyError(Exception):
    pass


def installation_key(data_dir: Path, create: bool) -> bytes | None:
    """The key, made on first use when `create`; None when there is none yet. A key file that
    is not a private regular file of ours is refused, never used."""
    path = data_dir / KEY_FILE
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        if not create:
            return None
        _make_key(path)
        return installation_key(data_dir, create=False)
    except OSError as err:
        raise BackupKeyError(f"cannot open {path}: {err.strerror or err}")
    try:
        info = os.fstat(fd)
        if (not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid()
                or info.st_mode & 0o077):
            raise BackupKeyError(f"{path} is not a file that only you can read; move it away"
                                 " and a new key is made, after which earlier backups show as"
                                 " not known")
        key = os.read(fd, _KEY_BYTES + 1)
    finally:
        os.close(fd)
    if len(key) != _KEY_BYTES:
        raise BackupKeyError(f"{path} does not hold a key of {_KEY_BYTES} bytes")
    return key


def _make_key(path: Path) -> None:
    """Written whole under a name of its own, then linked into place: a backup running beside
    this one finds either no key or a whole one, and the first key made is the one kept."""
    temp = path.with_name(f".{path.name}-{secrets.token_hex(6)}")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, secrets.token_bytes(_KEY_BYTES))
        os.fsync(fd)
    finally:
        os.close(fd)
    try:
        os.link(temp, path)
    except FileExistsError:
        pass
    finally:
        os.unlink(temp)


class ContentDigest:
    """One digest over the files of a backup, whatever order they are read in."""

    def __init__(self):
        self._files: list[tuple[bytes, int, bytes]] = []

    def add(self, relative: str, size: int, digest: bytes) -> None:
        self._files.append((os.fsencode(relative), size, digest))

    @property
    def count(self) -> int:
        return len(self._files)

    @property
    def size(self) -> int:
        return sum(size for _, size, _ in self._files)

    def hexdigest(self) -> str:
        h = hashlib.sha256()
        for name, size, digest in sorted(self._files):
            h.update(len(name).to_bytes(8, "big") + name + size.to_bytes(8, "big") + digest)
        return h.hexdigest()


def _mac(key: bytes, manifest: dict) -> str:
    body = {k: v for k, v in manifest.items() if k != SIGNATURE}
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hmac.new(key, b"velmo backup v1\0" + text.encode("utf-8"), hashlib.sha256).hexdigest()


def sign(key: bytes, manifest: dict) -> None:
    manifest[SIGNATURE] = _mac(key, manifest)


def written_here(key: bytes | None, manifest: dict) -> bool:
    """Whether the manifest, as it stands, is one this installation wrote (its files are
    checked against its content digest when they are read)."""
    signature = manifest.get(SIGNATURE)
    return (key is not None and isinstance(signature, str)
            and hmac.compare_digest(signature, _mac(key, manifest)))
