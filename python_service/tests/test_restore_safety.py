"""A restore swaps the whole state or nothing, also across a crash, and runs alone: new
ingestion and deletion are refused, work already under way waits until it has ended. These run
the backend's parts in this process, to stop a restore exactly between two of its steps."""

import sqlite3
import threading
from pathlib import Path

import pytest

from conftest import pb, wait_for
from test_progress_lines import Job, watch

from velmo_backend import backup, logs, settings
from velmo_backend.crypto import Cipher
from velmo_backend.gate import RESTORE_RUNNING
from velmo_backend.ingest import IngestError, Ingestor
from velmo_backend.runs import RunCut
from velmo_backend.service import RagService
from velmo_backend.store import Store


class KnowledgeBase:
    def __init__(self, root):
        self.root = root
        self.data = root / "data"
        self.store = Store(self.data / "velmo.db", Cipher(None))
        self.ingestor = Ingestor(root, self.data, self.store, Cipher(None))

    def add(self, tmp_path, word):
        folder = tmp_path / word
        folder.mkdir()
        (folder / f"{word}.md").write_text(f"The {word} notes.", encoding="utf-8")
        (folder / f"{word}.py").write_text(f"def {word}_check():\n    return True\n",
                                           encoding="utf-8")
        result = self.ingestor.start_directory(str(folder), word, False, True, "")
        assert result["status"] == "completed", result

    def state(self) -> dict:
        """Each document's name with its mirrored copy's content, which must exist."""
        docs = self.store.documents()["documents"]
        return {d["file_name"]: open(d["mirror_path"], encoding="utf-8").read() for d in docs}

    def leftovers(self) -> list:
        return [p.name for p in self.data.iterdir() if p.name.startswith(".restore-")]

    def restore(self, folder):
        return backup.restore(self.store, self.data, Cipher(None), folder, "", "")

    def close(self):
        self.ingestor.shutdown()
        self.store.close()


@pytest.fixture
def kb(tmp_path):
    """A backup of {alpha}, then the live state {alpha, beta}."""
    base = KnowledgeBase(tmp_path / "root")
    base.add(tmp_path, "alpha")
    base.backup = Path(backup.create(base.store, base.data, tmp_path / "bk", "", "")["path"])
    base.restored = base.state()
    base.add(tmp_path, "beta")
    base.previous = base.state()
    assert set(base.previous) == {"alpha.md", "alpha.py", "beta.md", "beta.py"}
    yield base
    base.close()


def test_restore_puts_the_backed_up_state_in_place(kb):
    kb.restore(kb.backup)
    assert kb.state() == kb.restored
    assert not (kb.data / "documents" / "beta" / "beta.md").exists()
    assert kb.leftovers() == []


def failing_replace(monkeypatch, fails, error):
    """os.replace failing once, at the first move that `fails` picks."""
    real, failed = backup.os.replace, []

    def replace(src, dst):
        if not failed and fails(backup.Path(dst)):
            failed.append(dst)
            raise error
        return real(src, dst)
    monkeypatch.setattr(backup.os, "replace", replace)


STEPS = {
    "setting the live documents aside": lambda kb, dst: dst.name == "old-documents",
    "moving the restored code in": lambda kb, dst: dst == kb.data / "code",
}


@pytest.mark.parametrize("step", [*STEPS, "swapping the database"])
def test_a_failure_between_the_steps_leaves_the_previous_state_whole(kb, monkeypatch, step):
    if step in STEPS:
        failing_replace(monkeypatch, lambda dst: STEPS[step](kb, dst), OSError(28, "No space left"))
    else:
        def fail(*_):
            raise sqlite3.OperationalError("disk I/O error")
        monkeypatch.setattr(kb.store, "replace_from", fail)
    with pytest.raises(backup.BackupError):
        kb.restore(kb.backup)
    monkeypatch.undo()
    assert kb.state() == kb.previous
    assert kb.leftovers() == []
    # And the knowledge base goes on working: a later restore succeeds.
    kb.restore(kb.backup)
    assert kb.state() == kb.restored


JOB = "0a1b2c3d-0000-4000-8000-00000000005e"


@pytest.mark.parametrize("crash,outcome", [
    ("while copying", ("failed", "Restore failed: the backend stopped before the restore changed"
                                 " any live data; the previous data is in place")),
    ("before the swap", ("failed", "Restore failed: the backend stopped during the restore,"
                                   " before its database swap; its next start put the previous"
                                   " data back")),
    ("after the swap", ("completed", "Restore completed at the next start of the backend:"
                                     " 2 documents, 2 chunks")),
    ("before the clean-up", ("completed", "Restore completed at the next start of the backend:"
                                          " 2 documents, 2 chunks")),
])
def test_a_restore_cut_short_is_undone_or_finished_at_the_next_start_which_tells_its_job(
        kb, monkeypatch, tmp_path, crash, outcome):
    if crash == "after the swap":
        real = kb.store.replace_from

        def swap_then_crash(*args):
            real(*args)
            raise KeyboardInterrupt  # the process ends here, cleaning nothing up
        monkeypatch.setattr(kb.store, "replace_from", swap_then_crash)
    elif crash == "before the clean-up":  # the journal is gone, the previous data not yet
        real_swap = backup._swap_in

        def swap_then_crash(*args):
            real_swap(*args)
            raise KeyboardInterrupt
        monkeypatch.setattr(backup, "_swap_in", swap_then_crash)
        monkeypatch.setattr(backup.shutil, "rmtree", lambda *a, **k: None)  # killed: no clean-up
    elif crash == "before the swap":
        failing_replace(monkeypatch, lambda dst: dst == kb.data / "code", KeyboardInterrupt())
    else:
        def crash_copying(*_):
            raise KeyboardInterrupt
        monkeypatch.setattr(backup, "_copy_files", crash_copying)
        monkeypatch.setattr(backup.shutil, "rmtree", lambda *a, **k: None)  # killed: no clean-up
    with pytest.raises(KeyboardInterrupt):
        backup.restore(kb.store, kb.data, Cipher(None), kb.backup, "", JOB)
    monkeypatch.undo()
    assert kb.leftovers(), "the journal and the previous data stay for the next start"
    kb.close()

    log = logs.setup(tmp_path / "logs")
    again = KnowledgeBase(kb.root)  # the next start
    backup.recover_interrupted_restores(again.store, again.data)
    assert again.state() == (kb.restored if outcome[0] == "completed" else kb.previous)
    assert again.leftovers() == []
    kb.store, kb.ingestor = again.store, again.ingestor
    # The job whose backend stopped learns from these lines what happened to it.
    for handler in log.handlers:
        handler.flush()
    lines = (tmp_path / "logs" / "velmo-python.log").read_text(encoding="utf-8").splitlines()
    job = watch(lines, Job("restore", str(kb.backup), JOB))
    assert (job.status, job.message) == outcome


def test_ingestion_and_deletion_wait_or_are_refused_while_a_restore_runs(kb, tmp_path,
                                                                        monkeypatch):
    copying, resume, events = threading.Event(), threading.Event(), []
    real_copy = backup._copy_files

    def slow_copy(*args):
        copying.set()
        resume.wait(30)
        real_copy(*args)
    monkeypatch.setattr(backup, "_copy_files", slow_copy)
    real_add = kb.store.add_document
    monkeypatch.setattr(kb.store, "add_document", lambda prepared, *rest: (
        events.append(prepared.doc.file_name), real_add(prepared, *rest))[1])

    def run_restore():
        kb.restore(kb.backup)
        events.append("restored")
    restoring = threading.Thread(target=run_restore)
    restoring.start()
    assert copying.wait(30)

    # New work is refused with a clear message.
    late = tmp_path / "late.md"
    late.write_text("The gamma notes.", encoding="utf-8")
    with pytest.raises(IngestError, match="backup restore is in progress"):
        kb.ingestor.submit_file(str(late), "", False, "late-1", "")
    service = RagService(settings.load(), kb.store, Cipher(None), kb.ingestor)
    refused = service.DeleteSource(pb.DeleteSourceRequest(source="beta"), None)
    assert refused.is_error and refused.error == RESTORE_RUNNING

    # Work already past its checks waits for the restore, then ends there: a file and a folder
    # accepted before the swap write nothing into the restored state, and say why.
    run = kb.ingestor.runs.begin("late-2", "late")
    cut = {}

    def ingest_late():
        try:
            kb.ingestor.ingest_bytes("late-2", str(late), "late.md", late.read_bytes(),
                                     "documents", "markdown", "late", str(late),
                                     kb.data / "documents" / "late" / "late.md", False, run=run)
        except RunCut as err:
            cut["file"] = str(err)
    folder = tmp_path / "gamma"
    folder.mkdir()
    for name in ("one.md", "two.md"):
        (folder / name).write_text(f"The gamma {name} notes.", encoding="utf-8")
    folder_run = kb.ingestor.runs.begin("late-3", "gamma")
    running = [threading.Thread(target=ingest_late), threading.Thread(
        target=lambda: cut.setdefault("folder", kb.ingestor._directory_job(
            folder_run, str(folder), folder, "gamma", False)))]
    for thread in running:
        thread.start()
    assert wait_for(lambda: kb.store.gate.held_back == 2)
    resume.set()
    restoring.join(30)
    for thread in running:
        thread.join(30)
    assert events == ["restored"]
    assert kb.state() == kb.restored
    assert not (kb.data / "documents" / "late").exists()
    assert cut["file"].startswith("cut by a backup restore: the restore replaced the knowledge"
                                  " base while this ingestion ran, and nothing more was written")
    folder_end = cut["folder"]
    assert (folder_end["status"], folder_end["ingested"]) == ("failed", 0)
    assert folder_end["error"] == cut["file"]
