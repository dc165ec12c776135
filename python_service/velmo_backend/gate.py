"""Restores run alone. Work that changes the knowledge base (an ingestion's write, a delete, a
backup's copy) runs inside `working()`, any number at once; a restore runs inside
`restoring()`, which waits for that work to end and holds new work back until it has finished.
Requests that would start new work call `check_open()` first (`new_work()` when the work
follows at once) and are refused with a clear message while a restore runs; work already under
way waits at its next write instead."""

import threading
from contextlib import contextmanager

RESTORE_RUNNING = ("A backup restore is in progress: ingestion, deletion and backups are held"
                   " until it has finished. Try again then.")


class RestoreInProgress(Exception):
    pass


class ChangeGate:
    def __init__(self):
        self._cond = threading.Condition()
        self._working = 0  # guarded by _cond
        self._waiting = 0  # work held back by a restore; guarded by _cond
        self._restoring = False  # guarded by _cond

    @property
    def held_back(self) -> int:
        with self._cond:
            return self._waiting

    def check_open(self) -> None:
        with self._cond:
            if self._restoring:
                raise RestoreInProgress(RESTORE_RUNNING)

    @contextmanager
    def working(self):
        with self._cond:
            self._waiting += 1
            while self._restoring:
                self._cond.wait()
            self._waiting -= 1
            self._working += 1
        try:
            yield
        finally:
            with self._cond:
                self._working -= 1
                self._cond.notify_all()

    @contextmanager
    def new_work(self):
        """Work a request starts now: refused while a restore runs, else as `working()`."""
        self.check_open()
        with self.working():
            yield

    @contextmanager
    def restoring(self):
        with self._cond:
            if self._restoring:
                raise RestoreInProgress("Another backup restore is in progress.")
            self._restoring = True  # from here on new work waits
            while self._working:
                self._cond.wait()
        try:
            yield
        finally:
            with self._cond:
                self._restoring = False
                self._cond.notify_all()
