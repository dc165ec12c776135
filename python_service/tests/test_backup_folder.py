"""A backup is written where another account cannot redirect it: a folder such an account could
change is refused, the unfinished folder is private and written through its handle, and a
folder swapped under the backup fails it. Listing and restoring check that a backup is whole."""

import json
import os
import pwd
import stat
import threading
from pathlib import Path

import pytest

from conftest import needs_other_user, pb, run_as_nobody, structured, wait_for
from test_restore_safety import KnowledgeBase

from velmo_backend import backup

SWAPPED = "moved or replaced by someone else"


def fill(backend, tmp_path):
    folder = tmp_path / "src"
    folder.mkdir(exist_ok=True)
    (folder / "plan.md").write_text("The cobaltmoth plan.", encoding="utf-8")
    (folder / "tool.py").write_text("def cobaltmoth():\n    return 1\n", encoding="utf-8")
    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), source="vault", sync=True))
    assert not r.is_error, r.error


def whole_on_disk(path: Path) -> bool:
    info = os.lstat(path)
    return (stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid()
            and stat.S_IMODE(info.st_mode) == 0o700
            and (path / "manifest.json").is_file() and not (path / "velmo.db").is_symlink()
            and (path / "velmo.db").stat().st_size > 0)


# --- output folders another account could change ------------------------------------------

@pytest.mark.parametrize("mode,owner,private_parent,refusal", [
    (0o777, "", False, "can be written by other users (mode 0777) without the sticky bit"),
    (0o775, "", False, "can be written by other users (mode 0775) without the sticky bit"),
    (0o1777, "", False, None),  # a shared sticky folder: others cannot touch our entries
    (0o700, "", False, None),
    (0o755, "nobody", False, "belongs to another user"),
    (0o777, "", True, None),    # inside a folder that no one else may enter
])
def test_an_output_folder_another_account_can_change_is_refused(backend, tmp_path, shared_base,
                                                                mode, owner, private_parent,
                                                                refusal):
    if owner and os.geteuid() != 0:
        pytest.skip("needs root to hand a folder to another user")
    fill(backend, tmp_path)
    if private_parent:
        shared_base = shared_base / "private"
        shared_base.mkdir(mode=0o700)
    out = shared_base / "out"
    out.mkdir()
    os.chmod(out, mode)
    if owner:
        os.chown(out, pwd.getpwnam(owner).pw_uid, -1)
    r = backend.call("CreateBackup", pb.CreateBackupRequest(output_dir=str(out)))
    if refusal is None:
        assert not r.is_error, r.error
        assert r.text.startswith("Backup created: ")
        assert whole_on_disk(Path(structured(r)["path"]))
        return
    assert r.is_error and refusal in r.error and str(out) in r.error
    assert "only you can change" in r.error
    assert os.listdir(out) == []
    assert not any("Backup created" in line for line in backend.log_lines())


# A layout is a list of (folder below the shared base, mode, owner); a folder "link" is made a
# link to a private folder of ours. The backup goes to `out`, which does not exist yet.
@needs_other_user
@pytest.mark.parametrize("layout,out,culprit,refusal", [
    ([("x", 0o777, "nobody")], "x/newsub", "x", "belongs to another user (uid"),
    ([("x", 0o1777, "nobody")], "x/newsub", "x", "belongs to another user (uid"),
    ([("x", 0o777, "")], "x/a/b", "x", "(mode 0777) without the sticky bit"),
    ([("x", 0o755, ""), ("x/y", 0o755, "nobody")], "x/y/z", "x/y", "belongs to another user"),
    ([("x", 0o777, "nobody"), ("x/link", 0, "")], "x/link/newsub", "x",
     "belongs to another user"),
    ([("x", 0o1777, "")], "x/newsub", None, None),
    ([("p", 0o700, ""), ("p/x", 0o777, "nobody")], "p/x/newsub", None, None),
])
def test_an_output_folder_under_one_another_account_can_change_is_refused(
        backend, tmp_path, shared_base, layout, out, culprit, refusal):
    fill(backend, tmp_path)
    private = shared_base / "private"
    private.mkdir(mode=0o700)
    for name, mode, owner in layout:
        if name.endswith("link"):
            (shared_base / name).symlink_to(private)
            continue
        (shared_base / name).mkdir()
        os.chmod(shared_base / name, mode)
        if owner:
            os.chown(shared_base / name, pwd.getpwnam(owner).pw_uid, -1)
    target = shared_base / out
    r = backend.call("CreateBackup", pb.CreateBackupRequest(output_dir=str(target)))
    if refusal is None:
        assert not r.is_error, r.error
        assert whole_on_disk(Path(structured(r)["path"]))
        return
    assert r.is_error, r.text
    assert f"Backup folder {target} is inside {shared_base / culprit}, which " in r.error
    assert refusal in r.error and "only you can change" in r.error
    # Refused before anything was made there.
    assert not os.path.lexists(target) and not list(private.iterdir())
    if out == "x/newsub":
        assert os.listdir(shared_base / "x") == []


# --- another account swapping the unfinished folder ---------------------------------------

_SWAPPER = r"""
import json, os, sys, time
shared, own, stop = sys.argv[1], sys.argv[2], sys.argv[3]
tried = done = 0
open(os.path.join(own, "ready"), "w").close()
while not os.path.exists(stop):
    try:
        names = os.listdir(shared)
    except OSError:
        names = []
    for name in names:
        if not name.endswith(".partial"):
            continue
        tried += 1
        try:
            # Within the folder: moving another's folder elsewhere would need write access to it.
            os.rename(os.path.join(shared, name), os.path.join(shared, name + "-taken"))
            os.symlink(own, os.path.join(shared, name))
            done += 1
        except OSError:
            pass
print(json.dumps({"tried": tried, "swapped": done}))
"""


@needs_other_user
@pytest.mark.parametrize("mode", [0o777, 0o1777])
def test_nobody_swapping_the_unfinished_folder_never_gets_a_backup_created(
        backend, tmp_path, shared_base, mode):
    fill(backend, tmp_path)
    shared, own = shared_base / "shared", shared_base / "nobody"
    shared.mkdir()
    os.chmod(shared, mode)
    own.mkdir()
    os.chown(own, pwd.getpwnam("nobody").pw_uid, -1)
    stop = own / "stop"
    result = {}
    swapper = threading.Thread(target=lambda: result.update(
        run=run_as_nobody(_SWAPPER, str(shared), str(own), str(stop))))
    swapper.start()
    created, refused = [], []
    try:
        wait_for(lambda: (own / "ready").exists() or not swapper.is_alive())
        for n in range(12):
            r = backend.call("CreateBackup", pb.CreateBackupRequest(output_dir=str(shared),
                                                                   label=f"try {n}"))
            (refused if r.is_error else created).append(r)
    finally:
        stop.touch()
        swapper.join(60)
    run = result["run"]
    assert run.returncode == 0, run.stderr
    counts = json.loads(run.stdout)
    print(f"\nfolder mode {mode:04o}: {len(created)} created, {len(refused)} refused,"
          f" nobody tried {counts['tried']} swaps, {counts['swapped']} succeeded")

    for r in created:
        path = Path(structured(r)["path"])
        assert path.parent == shared and whole_on_disk(path), r.text
    # Nothing of ours ever lands in nobody's folder.
    assert sorted(p.name for p in own.iterdir()) == ["ready", "stop"]
    assert not any(p.is_symlink() for p in shared.iterdir())
    if mode == 0o777:
        assert not created and all("without the sticky bit" in r.error for r in refused)
    else:
        assert len(created) == 12 and counts["swapped"] == 0
    listed = structured(backend.call("ListBackups", pb.ListBackupsRequest(
        backups_dir=str(shared))))
    assert sorted(e["path"] for e in listed["backups"]) == sorted(
        structured(r)["path"] for r in created)


# The same swap made in this process at each step of the backup, as an account with write
# access to the output folder's parent could: the backup fails and nothing is kept anywhere.

def swap_partial(kb_out: Path, elsewhere: Path):
    partial = next(p for p in kb_out.iterdir() if p.name.endswith(".partial"))
    os.rename(partial, elsewhere / partial.name)
    os.symlink(elsewhere, partial)


def swap_placed(kb_out: Path, elsewhere: Path):
    placed = next(p for p in kb_out.iterdir() if not p.name.startswith("."))
    os.rename(placed, elsewhere / placed.name)
    os.symlink(elsewhere, placed)
    (elsewhere / "manifest.json").write_text("{}", encoding="utf-8")


@pytest.fixture
def kb(tmp_path):
    base = KnowledgeBase(tmp_path / "root")
    base.add(tmp_path, "alpha")
    yield base
    base.close()


@pytest.mark.parametrize("step", ["database", "files", "placed"])
def test_a_folder_swapped_during_the_backup_fails_it(kb, tmp_path, monkeypatch, step):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    if step == "database":
        real = kb.store.snapshot_to
        monkeypatch.setattr(kb.store, "snapshot_to",
                            lambda target: (swap_partial(out, elsewhere), real(target)))
    elif step == "files":
        real = backup._copy_tree_into
        monkeypatch.setattr(backup, "_copy_tree_into", lambda *a: (
            swap_partial(out, elsewhere) if not list(elsewhere.iterdir()) else None, real(*a))[1])
    else:
        real = backup._rename_into_place
        monkeypatch.setattr(backup, "_rename_into_place", lambda *a: (
            real(*a), swap_placed(out, elsewhere))[0])
    with pytest.raises(backup.BackupError, match=SWAPPED):
        backup.create(kb.store, kb.data, out, "", "job-1")
    # What was written is gone, wherever the swap put it; the other folder got nothing from us.
    moved = [p for p in elsewhere.iterdir() if p.is_dir()]
    assert all(list(p.iterdir()) == [] for p in moved)
    assert not (elsewhere / "velmo.db").exists() and not (elsewhere / "documents").exists()
    assert not any(p.name.startswith(backup.SNAPSHOT_PREFIX) for p in kb.data.iterdir())
    assert backup.list_backups(out, kb.data) == []


def test_a_backup_is_private_while_written_and_in_place(kb, tmp_path, monkeypatch):
    seen = []
    real = backup._copy_tree_into

    def watch(*args):
        partial = next(p for p in (tmp_path / "out").iterdir() if p.name.endswith(".partial"))
        seen.append((partial.name, stat.S_IMODE(partial.lstat().st_mode)))
        return real(*args)
    monkeypatch.setattr(backup, "_copy_tree_into", watch)
    made = backup.create(kb.store, kb.data, tmp_path / "out", "first", "")
    name, mode = seen[0]
    # A name nobody can guess beforehand, and a folder only its owner can enter.
    assert name.startswith(".velmo-backup-") and name.endswith(".partial") and mode == 0o700
    assert Path(made["path"]).name.endswith("-first") and whole_on_disk(Path(made["path"]))
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [Path(made["path"]).name]


# --- what is listed and restored must be whole --------------------------------------------

def remove_database(folder: Path, _):
    (folder / "velmo.db").unlink()


def link_database(folder: Path, tmp_path: Path):
    (folder / "velmo.db").rename(tmp_path / "moved.db")
    (folder / "velmo.db").symlink_to(tmp_path / "moved.db")


def remove_a_file(folder: Path, _):
    next(p for p in (folder / "documents").rglob("*") if p.is_file()).unlink()


def link_inside(folder: Path, tmp_path: Path):
    victim = next(p for p in (folder / "code").rglob("*") if p.is_file())
    victim.rename(tmp_path / "moved.py")
    victim.symlink_to(tmp_path / "moved.py")


def grow_database(folder: Path, _):
    with open(folder / "velmo.db", "ab") as f:
        f.write(b"\0" * 4096)


def folder_is_a_link(folder: Path, tmp_path: Path):
    folder.rename(tmp_path / "real")
    folder.symlink_to(tmp_path / "real")


@pytest.mark.parametrize("damage,reason", [
    (remove_database, "its database copy is missing"),
    (link_database, "its database copy is a link or not a regular file"),
    (grow_database, "where the manifest says"),
    (remove_a_file, "files where the manifest lists"),
    (link_inside, "is a link or not a regular file"),
    (folder_is_a_link, "a link to a folder elsewhere"),
])
def test_a_backup_that_is_not_whole_is_not_listed_and_not_restored(backend, tmp_path, damage,
                                                                   reason):
    fill(backend, tmp_path)
    out = tmp_path / "bk"
    good = structured(backend.call("CreateBackup", pb.CreateBackupRequest(output_dir=str(out))))
    hurt = structured(backend.call("CreateBackup", pb.CreateBackupRequest(
        output_dir=str(out), label="hurt")))
    damage(Path(hurt["path"]), tmp_path)

    r = backend.call("ListBackups", pb.ListBackupsRequest(backups_dir=str(out)))
    listed = structured(r)
    assert [e["name"] for e in listed["backups"]] == [good["name"]]
    assert [s["name"] for s in listed["skipped"]] == [hurt["name"]]
    assert reason in listed["skipped"][0]["reason"]
    assert f"- {hurt['name']}: " in r.text and "not whole" in r.text

    if damage is not folder_is_a_link:  # a link given by its owner is followed to the backup
        refused = backend.call("RestoreBackup", pb.RestoreBackupRequest(backup_path=hurt["path"]))
        assert refused.is_error and reason in refused.error
    assert not backend.call("RestoreBackup", pb.RestoreBackupRequest(
        backup_path=good["path"])).is_error


def test_a_folder_without_a_manifest_is_not_a_backup_and_not_reported(backend, tmp_path):
    out = tmp_path / "bk"
    (out / "holiday-photos").mkdir(parents=True)
    (out / "notes.txt").write_text("x", encoding="utf-8")
    (out / "elsewhere").symlink_to(tmp_path)
    listed = structured(backend.call("ListBackups", pb.ListBackupsRequest(backups_dir=str(out))))
    assert listed["backups"] == [] and listed["skipped"] == []
