"""One backend holds a knowledge base at a time. It takes an OS lock (flock) on
data/velmo-backend.lock before it touches anything in the data folder and keeps it for its whole
life; the kernel drops the lock when the process ends, however it ends, so a lock file left by a
killed backend never blocks the next one. The file sits beside the database, not in it: a
restore swaps the database's content and moves the mirrored folders, never this file. The holder
writes its process id into it, so that a backend that must wait can name whom it waits for."""

import fcntl
import os
import time
from pathlib import Path

LOCK_NAME = "velmo-backend.lock"
# The server shows the line that starts with this while the backend starts.
WAITING_TEXT = "Waiting for the knowledge base"


class StoreLock:
    def __init__(self, data_dir: Path):
        self.path = data_dir / LOCK_NAME
        self._fd = None

    def try_take(self) -> bool:
        """Takes the lock when it is free; True once it is ours."""
        if self._fd is None:
            # Non-inheritable (Python's default): a child we start must not keep it.
            self._fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        os.ftruncate(self._fd, 0)
        os.pwrite(self._fd, f"{os.getpid()}\n".encode(), 0)
        return True

    def holder(self) -> int | None:
        """The process id the current holder wrote, None when it is not known."""
        try:
            text = self.path.read_text(encoding="ascii", errors="replace").strip()
        except OSError:
            return None
        return int(text) if text.isdigit() else None

    def take(self, log, db_path: Path, stop) -> bool:
        """Waits until the lock is ours; `stop()` waits a moment and says whether to give up
        (a stop signal, a lost parent). Logs once for each holder it waits for, and once when
        the wait ends. False when it gave up."""
        if self.try_take():
            return True
        began = time.monotonic()
        named = object()  # no holder named yet
        while True:
            holder = self.holder()
            if holder != named:
                named = holder
                whom = f"another backend (pid {holder})" if holder else "another backend"
                log.warning("%s %s: it is held by %s, which has not ended yet; this backend"
                            " starts once it has", WAITING_TEXT, db_path, whom)
            if stop():
                return False
            if self.try_take():
                log.info("The knowledge base is free after %.1f s of waiting; starting",
                         time.monotonic() - began)
                return True
