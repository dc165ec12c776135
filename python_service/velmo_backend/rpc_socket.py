"""The private folder of the RPC server's Unix socket. The server that starts the backend makes
the folder (0700, its own) and names the socket in VELMO_RPC_SOCKET; a backend run by hand
makes one itself. Either way the backend holds an exclusive lock on a file in the folder for as
long as it lives, which is how a later start tells the folder of a backend that is gone (killed
outright, its clean-up never ran) from one that still serves."""

import fcntl
import os
import stat
import tempfile
from pathlib import Path

PREFIX = "velmo-backend-"
SOCKET_NAME = "rpc.sock"
LOCK_NAME = "alive.lock"
ENV = "VELMO_RPC_SOCKET"


class NotPrivate(Exception):
    pass


def check_private(folder: Path) -> None:
    """Raises NotPrivate unless the folder is a real folder of this user's that no one else
    may enter: nobody else can then put a socket there or reach ours."""
    info = os.lstat(folder)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() \
            or stat.S_IMODE(info.st_mode) != 0o700:
        raise NotPrivate(f"{folder} is not a private folder of this user (0700)")


class RpcSocket:
    """The socket's path and the lock that marks its folder as in use; close() gives the lock
    up and removes the folder."""

    def __init__(self, path: str, handed_over: bool):
        self.path = path
        self.folder = Path(path).parent
        self.handed_over = handed_over  # named by the server that started us
        self._lock = os.open(self.folder / LOCK_NAME, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC
                             | os.O_NOFOLLOW, 0o600)
        fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def close(self) -> None:
        for name in (SOCKET_NAME, LOCK_NAME):
            try:
                os.unlink(self.folder / name)
            except OSError:
                pass
        try:
            os.rmdir(self.folder)
        except OSError:
            pass
        os.close(self._lock)


def claim() -> RpcSocket:
    """The socket the server named, in a folder checked to be private, or one in a new private
    folder. Raises NotPrivate or OSError."""
    named = os.environ.get(ENV, "").strip()
    if named:
        path = Path(named)
        if path.name != SOCKET_NAME:
            raise NotPrivate(f"{ENV} must name a {SOCKET_NAME} in a private folder: {named}")
        check_private(path.parent)
        return RpcSocket(str(path), handed_over=True)
    return RpcSocket(os.path.join(tempfile.mkdtemp(prefix=PREFIX), SOCKET_NAME),
                     handed_over=False)


def remove_gone(parent: Path) -> list[str]:
    """Removes the socket folders under parent that are this user's and whose backend is gone
    (their lock file is held by no one); gives their names. A folder without a lock file may
    belong to a backend that is just starting: it stays."""
    removed = []
    try:
        candidates = [p for p in parent.iterdir() if p.name.startswith(PREFIX)]
    except OSError:
        return removed
    for folder in candidates:
        try:
            check_private(folder)
            lock = os.open(folder / LOCK_NAME, os.O_RDWR | os.O_CLOEXEC | os.O_NOFOLLOW)
        except (OSError, NotPrivate):
            continue
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:  # held: its backend lives
            os.close(lock)
            continue
        try:
            entries = os.listdir(folder)
            if not set(entries) <= {SOCKET_NAME, LOCK_NAME}:
                continue  # not as we leave it: not ours to judge
            for entry in entries:
                os.unlink(folder / entry)
            os.rmdir(folder)
            removed.append(folder.name)
        except OSError:
            pass
        finally:
            os.close(lock)
    return removed
