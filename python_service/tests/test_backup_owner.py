"""A backup is restored only when it and every part of it are ours, and only what the restore
opened is read: a folder another account left or swapped in is listed with its reason and never
restored. A backup this installation wrote is told from any other by a keyed check."""

import json
import os
import pwd
import shutil
import stat
from pathlib import Path

import pytest

from conftest import needs_other_user, pb, run_as_nobody, start_as_nobody, structured
from test_backup import fill, found
from test_restore_safety import KnowledgeBase, kb  # noqa: F401 (fixture)

from velmo_backend import backup, backup_origin

NOBODY = pwd.getpwnam("nobody").pw_uid if os.geteuid() == 0 else -1


def chown_tree(top: Path, uid: int) -> None:
    for current, dirs, files in os.walk(top):
        for name in [current, *(os.path.join(current, n) for n in dirs + files)]:
            os.lchown(name, uid, -1)


def readable_copy(source: Path, target: Path) -> None:
    """A copy that any account may read (the original is private)."""
    shutil.copytree(source, target)
    for current, dirs, files in os.walk(target):
        os.chmod(current, 0o755)
        for name in files:
            os.chmod(os.path.join(current, name), 0o644)


_PLANT = r"""
import json, os, shutil, sys
source, target = sys.argv[1], sys.argv[2]
shutil.copytree(source, target)
manifest = os.path.join(target, "manifest.json")
data = json.load(open(manifest))
data["timestamp"] = "2999-01-01T00:00:00Z"  # listed first, as the newest
os.unlink(manifest)
with open(manifest, "w") as f:
    json.dump(data, f)
"""


def first_file(folder: Path, collection: str) -> Path:
    return next(p for p in sorted((folder / collection).rglob("*")) if p.is_file())


@needs_other_user
def test_a_backup_not_ours_is_listed_with_its_reason_and_never_restored(
        backend_factory, tmp_path, shared_base):
    owner = backend_factory()
    fill(owner, tmp_path, word="cobaltmoth")
    shared = shared_base / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    good = structured(owner.call("CreateBackup", pb.CreateBackupRequest(output_dir=str(shared))))

    # The other account's own backup, of other data, planted by that account itself.
    elsewhere = backend_factory()
    fill(elsewhere, tmp_path, word="forgedword")
    made = structured(elsewhere.call("CreateBackup", pb.CreateBackupRequest(
        output_dir=str(tmp_path / "theirs"))))
    readable_copy(Path(made["path"]), shared_base / "handed")
    planted = shared / "velmo-backup-29990101-000000"
    run = run_as_nobody(_PLANT, str(shared_base / "handed"), str(planted))
    assert run.returncode == 0, run.stderr
    assert os.lstat(planted).st_uid == NOBODY

    # Copies of our own backup with one part that is not ours alone.
    def part_of_nobody(folder):
        os.lchown(folder / "manifest.json", NOBODY, -1)

    def file_of_nobody(folder):
        os.lchown(first_file(folder, "documents"), NOBODY, -1)

    def file_others_can_write(folder):
        os.chmod(first_file(folder, "code"), 0o666)
    reasons = {planted.name: "its folder belongs to another user (uid"}
    for change, reason in [(part_of_nobody, "manifest.json belongs to another user (uid"),
                           (file_of_nobody, "belongs to another user (uid"),
                           (file_others_can_write, "can be changed by other users (mode 0666)")]:
        copy = shared / f"velmo-backup-copy-{change.__name__}"
        shutil.copytree(good["path"], copy)
        change(copy)
        reasons[copy.name] = reason

    r = owner.call("ListBackups", pb.ListBackupsRequest(backups_dir=str(shared)))
    listed = structured(r)
    assert [e["name"] for e in listed["backups"]] == [good["name"]]
    assert listed["backups"][0]["origin"] == "written by this installation"
    skipped = {s["name"]: s["reason"] for s in listed["skipped"]}
    assert skipped.keys() == reasons.keys()
    for name, reason in reasons.items():
        assert reason in skipped[name], (name, skipped[name])
        assert f"- {name}: {skipped[name]}" in r.text
    assert "Never restored, as they are not whole or not yours:" in r.text

    for name, reason in reasons.items():
        refused = owner.call("RestoreBackup", pb.RestoreBackupRequest(
            backup_path=str(shared / name)))
        assert refused.is_error and reason in refused.error, (name, refused.error)
    assert found(owner, "cobaltmoth") and not found(owner, "forgedword")

    restored = owner.call("RestoreBackup", pb.RestoreBackupRequest(backup_path=good["path"]))
    assert not restored.is_error, restored.error
    assert "(written by this installation)" in restored.text


# --- a swap during the restore ----------------------------------------------------------------

@pytest.fixture
def two(kb, tmp_path):
    """kb (a backup of {alpha}, then {alpha, beta} live) with a backup {forged} that another
    installation of ours wrote, and a copy of it that is nobody's."""
    theirs = KnowledgeBase(tmp_path / "theirs")
    theirs.add(tmp_path, "forged")
    kb.other = Path(backup.create(theirs.store, theirs.data, tmp_path / "fk", "", "")["path"])
    theirs.close()
    kb.forged = tmp_path / "nobody" / kb.other.name
    shutil.copytree(kb.other, kb.forged)
    if os.geteuid() == 0:
        chown_tree(kb.forged, NOBODY)
    return kb


def swap(path: Path, forged: Path) -> None:
    """What the other account does at the backup's path: ours aside, its own in."""
    os.rename(path, path.with_name(path.name + "-aside"))
    os.rename(forged, path)


@needs_other_user
@pytest.mark.parametrize("when", ["before the check", "after the check", "during the copy"])
def test_a_folder_swapped_in_during_a_restore_is_never_restored(two, monkeypatch, when):
    if when == "before the check":
        swap(two.backup, two.forged)
    elif when == "after the check":
        real = backup._open_backup
        monkeypatch.setattr(backup, "_open_backup",
                            lambda path: (real(path), swap(two.backup, two.forged))[0])
    else:
        real = backup._copy_files
        monkeypatch.setattr(backup, "_copy_files", lambda *a: (
            two.forged.exists() and swap(two.backup, two.forged), real(*a))[1])
    if when == "before the check":
        with pytest.raises(backup.BackupError, match="its folder belongs to another user"):
            two.restore(two.backup)
        assert two.state() == two.previous
    else:
        result = two.restore(two.backup)
        assert os.lstat(two.backup).st_uid == NOBODY  # the swap took place
        assert two.state() == two.restored and result["origin"] == backup_origin.HERE
    assert two.leftovers() == []


_SWAPPER = r"""
import os, sys, time
path, forged, stop = sys.argv[1], sys.argv[2], sys.argv[3]
aside = path + "-aside"
swaps = 0
deadline = time.monotonic() + 60
while not os.path.exists(stop) and time.monotonic() < deadline:
    try:
        os.rename(path, aside)
        os.rename(forged, path)
        swaps += 1
        time.sleep(0.002)
        os.rename(path, forged)
        os.rename(aside, path)
        time.sleep(0.002)
    except OSError:
        pass
print(swaps)
"""


@needs_other_user
def test_restores_from_a_folder_nobody_keeps_swapping_never_restore_its_data(
        two, shared_base):
    # A hand-off folder that the other account may change, holding our backup and its own.
    handoff = shared_base / "handoff"
    handoff.mkdir()
    os.chmod(handoff, 0o777)
    path, forged = handoff / two.backup.name, handoff / "forged"
    shutil.move(two.backup, path)
    shutil.move(two.forged, forged)
    stop = handoff / "stop"
    swapper = start_as_nobody(_SWAPPER, str(path), str(forged), str(stop))
    outcomes = {"restored ours": 0, "refused": 0}
    try:
        for _ in range(30):
            try:
                two.restore(path)
            except backup.BackupError as err:
                assert "forged" not in str(err)
                outcomes["refused"] += 1
                continue
            assert two.state() == two.restored
            outcomes["restored ours"] += 1
    finally:
        stop.touch()
        out, err = swapper.communicate(timeout=90)
    print(f"\n{outcomes}, nobody swapped {out.strip()} times")
    assert swapper.returncode == 0, err
    assert int(out) > 0
    assert two.leftovers() == []


# --- backups of this installation and others ---------------------------------------------

def edit_label(folder: Path):
    manifest = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    manifest["label"] = "edited by hand"
    (folder / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")


def drop_signature(folder: Path):  # as a backup from before backups were signed
    manifest = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    del manifest["signature"], manifest["content_digest"]
    (folder / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")


def flip_a_byte(folder: Path):  # same size, other content
    victim = first_file(folder, "documents")
    data = bytearray(victim.read_bytes())
    data[-1] ^= 1
    victim.write_bytes(bytes(data))


@pytest.mark.parametrize("change,origin,refusal", [
    (None, backup_origin.HERE, None),
    (edit_label, backup_origin.UNKNOWN, None),
    (drop_signature, backup_origin.UNKNOWN, None),
    ("another installation", backup_origin.UNKNOWN, None),
    (flip_a_byte, backup_origin.HERE, "was changed after it was written"),
])
def test_a_backup_of_this_installation_is_told_from_any_other(two, tmp_path, change, origin,
                                                              refusal):
    folder = two.backup
    if change == "another installation":
        folder = two.other
    elif change:
        change(folder)
    [entry] = backup.list_backups(folder.parent, two.data)
    assert (entry["origin"], entry["written_here"]) == (origin, origin == backup_origin.HERE)
    if refusal:
        with pytest.raises(backup.BackupError, match=refusal):
            two.restore(folder)
        assert two.state() == two.previous
        return
    # Whole and ours: restorable, and the restore says where it came from.
    result = two.restore(folder)
    assert result["origin"] == origin
    assert two.state() != two.previous


def test_the_installation_key_is_private_and_kept(two, tmp_path):
    key_file = two.data / backup_origin.KEY_FILE
    info = key_file.stat()
    assert stat.S_IMODE(info.st_mode) == 0o600 and info.st_size == 32
    key = key_file.read_bytes()
    backup.create(two.store, two.data, tmp_path / "bk", "second", "")
    two.restore(two.backup)
    assert key_file.read_bytes() == key
    assert all(e["written_here"] for e in backup.list_backups(tmp_path / "bk", two.data))

    # A key others could read is not used: nothing is known, and no backup is signed with it.
    os.chmod(key_file, 0o644)
    assert not any(e["written_here"] for e in backup.list_backups(tmp_path / "bk", two.data))
    with pytest.raises(backup.BackupError, match="not a file that only you can read"):
        backup.create(two.store, two.data, tmp_path / "bk", "third", "")
