"""The ingestions under way, so that changes overlapping them end them in words: a source
deleted while it is being ingested stops its runs first; a restore that swaps the store ends
every run begun before it; and one file of one source is worked on by one run at a time (a
second ingestion of the same folder waits for the file, then finds it unchanged). `_cond`
guards every run's `stopped` and the claims."""

import threading
from contextlib import contextmanager
from dataclasses import dataclass, field

from .store import Store


class RunCut(Exception):
    """The run ends here: its source was deleted, or a restore replaced the store."""


@dataclass
class Run:
    job_id: str
    source: str
    swaps: int  # the store's swap count when the run began
    stopped: str = ""  # why it must end ("" while it may go on)
    stored: int = 0  # files it wrote
    ended: threading.Event = field(default_factory=threading.Event)


def restore_cut_text(stored: int) -> str:
    kept = ("" if not stored else
            f"; the {stored} file{'s' if stored != 1 else ''} it had stored before are not in"
            " the restored knowledge base")
    return ("cut by a backup restore: the restore replaced the knowledge base while this"
            f" ingestion ran, and nothing more was written into it{kept}. Ingest again to add"
            " the files to the restored knowledge base")


class Runs:
    def __init__(self, store: Store):
        self._store = store
        self._cond = threading.Condition()
        self._runs: list[Run] = []
        self._claims: dict[tuple[str, str], Run] = {}

    def begin(self, job_id: str, source: str) -> Run:
        """A run from the moment its request is accepted; end() it when its job has ended."""
        run = Run(job_id, source, self._store.swaps)
        with self._cond:
            self._runs.append(run)
        return run

    def end(self, run: Run) -> None:
        with self._cond:
            self._runs.remove(run)
            self._cond.notify_all()
        run.ended.set()

    def check(self, run: Run | None) -> None:
        """Raises RunCut when the run must end; called between files and inside each write."""
        if run is None:
            return
        with self._cond:
            if run.stopped:
                raise RunCut(run.stopped)
        if self._store.swaps != run.swaps:
            raise RunCut(restore_cut_text(run.stored))

    def stop_source(self, source: str, reason: str) -> list[Run]:
        """Tells every run of the source to end with `reason`; gives them."""
        with self._cond:
            found = [run for run in self._runs if run.source == source]
            for run in found:
                run.stopped = run.stopped or reason
            self._cond.notify_all()
        return found

    @contextmanager
    def claim(self, run: Run | None, source: str, identity: str):
        """Holds one file of one source for this run, waiting while another run holds it.
        Gives the id of the run waited for ("" when none)."""
        key = (source, identity)
        waited = ""
        with self._cond:
            while (holder := self._claims.get(key)) is not None:
                waited = f"job {holder.job_id}" if holder.job_id else "another ingestion"
                if run is not None and run.stopped:
                    raise RunCut(run.stopped)
                self._cond.wait()
            self._claims[key] = run or Run("", source, self._store.swaps)
        try:
            yield waited
        finally:
            with self._cond:
                del self._claims[key]
                self._cond.notify_all()
