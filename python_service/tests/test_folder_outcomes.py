"""What a folder's files come to, whichever way the folder arrives (walked here, or uploaded
file by file as a folder's members): what is passed over is skipped with its reason and never
counts as a failure; a file asked for alone is refused as before. Also a tree too deep to walk,
and a full disk."""

import contextlib
import errno
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import Backend, pb, structured, wait_for


def ingest_dir(backend, folder, **kw):
    return backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), sync=True, **kw))


def documents(backend) -> set[str]:
    listing = structured(backend.call("ListDocuments", pb.ListDocumentsRequest()))
    return {d["file_name"] for d in listing["documents"]}


# (path inside the folder, content, reason it is skipped for, or "" when it is ingested)
FOLDER = [
    ("README.md", b"The tanglewood project.", ""),
    ("src/main.py", b"def tanglewood():\n    return 1\n", ""),
    ("logo.png", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", "binary content, not a text file"),
    ("notes.txt", b"\x00\x01binary in a text name", "binary content, not a text file"),
    (".gitignore", b"build/\n", "hidden file (its name starts with '.')"),
    (".github/workflows/ci.yml", b"on: push\n", "hidden folder (its name starts with '.')"),
    (".github/CODEOWNERS", b"* @someone\n", "hidden folder (its name starts with '.')"),
    ("web/node_modules/x/index.js", b"module.exports = 1;\n", "skipped folder (installed packages)"),
]


def make_folder(root: Path) -> Path:
    folder = root / "project"
    for rel, content, _ in FOLDER:
        (folder / rel).parent.mkdir(parents=True, exist_ok=True)
        (folder / rel).write_bytes(content)
    return folder


def test_a_walked_folder_skips_what_it_passes_over_with_the_reason(backend, tmp_path):
    folder = make_folder(tmp_path)
    r = ingest_dir(backend, folder, job_id="walk-1")
    assert not r.is_error, r.error
    summary = structured(r)
    skipped = [row for row in FOLDER if row[2]]
    assert (summary["files_found"], summary["ingested"], summary["skipped"],
            summary["failed"]) == (len(FOLDER), 2, len(skipped), 0)
    # One line per file, a folder passed over as a whole with the files it holds.
    for shown in ("logo.png (binary content, not a text file)",
                  "notes.txt (binary content, not a text file)",
                  ".gitignore (hidden file (its name starts with '.'))",
                  ".github/ (2 files) (hidden folder (its name starts with '.'))",
                  "web/node_modules/ (1 file) (skipped folder (installed packages))"):
        backend.wait_log(f"[job=walk-1] Not ingested: {shown}")
    line = backend.wait_log("Directory ingestion completed [job=walk-1]")
    assert f"(2 ingested, {len(skipped)} skipped, 0 failed" in line
    # The reply and the end line's details list them too, for the job's own listing.
    listed = {f["name"]: f["reason"] for f in summary["skipped_files"]}
    assert listed == {"logo.png": "binary content, not a text file",
                      "notes.txt": "binary content, not a text file",
                      ".gitignore": "hidden file (its name starts with '.')",
                      ".github/": "hidden folder (its name starts with '.')",
                      "web/node_modules/": "skipped folder (installed packages)"}
    details = json.loads(line[line.rindex(" details=") + len(" details="):])
    assert {f["name"] for f in details["skipped_files"]} == set(listed)
    assert documents(backend) == {"README.md", "main.py"}


@pytest.mark.parametrize("rel,content,reason", FOLDER, ids=[row[0] for row in FOLDER])
def test_a_folder_upload_member_takes_the_same_rule(backend, tmp_path, rel, content, reason):
    upload = tmp_path / "upload-x"
    upload.write_bytes(content)
    r = backend.call("IngestFile", pb.IngestFileRequest(
        file_path=str(upload), original_name=f"project/{rel}", in_folder=True, job_id="up-1"))
    assert not r.is_error, r.error
    name = rel.rsplit("/", 1)[-1]
    if reason:
        # Skipped when asked, or (bytes that are not text under a text name) once read.
        line = backend.wait_log("Ingestion skipped [job=up-1]")
        assert f"Ingestion skipped [job=up-1]: {name} ({reason}" in line
        assert documents(backend) == set()
    else:
        backend.wait_log("Ingestion completed [job=up-1]")
        assert documents(backend) == {name}


@pytest.mark.parametrize("name,content,error", [
    ("logo.png", b"\x89PNG\r\n\x1a\n\x00", "Unsupported file type '.png': logo.png"),
    ("notes.txt", b"\x00\x01binary", None),  # refused once read: the job fails
    (".gitignore", b"build/\n", None),       # a hidden file asked for by name is read
])
def test_a_file_picked_alone_keeps_its_refusal(backend, tmp_path, name, content, error):
    upload = tmp_path / "upload-y"
    upload.write_bytes(content)
    r = backend.call("IngestFile", pb.IngestFileRequest(file_path=str(upload),
                                                        original_name=name, job_id="one-1"))
    if error:
        assert r.is_error and r.error.startswith(error)
        backend.wait_log("Ingestion failed [job=one-1]")
    elif name == "notes.txt":
        assert not r.is_error
        line = backend.wait_log("Ingestion failed [job=one-1]")
        assert "cannot read notes.txt: binary content, not a text file" in line
    else:
        assert not r.is_error
        backend.wait_log("Ingestion completed [job=one-1]")


def remove_chain(folder: Path) -> None:
    """Removes a chain of nested "d" folders of any depth from the top down, one level at a
    time (a recursive removal, pytest's own included, runs out of stack on it)."""
    while (folder / "d").is_dir():
        top = folder / "d"
        if (top / "d").is_dir():
            os.rename(top / "d", folder / "next")
        for entry in top.iterdir():
            entry.unlink()
        top.rmdir()
        if (folder / "next").is_dir():
            os.rename(folder / "next", top)


@pytest.fixture
def deep_folder(tmp_path):
    folder = tmp_path / "deep"
    folder.mkdir()
    yield folder
    remove_chain(folder)


def test_a_tree_too_deep_is_skipped_below_the_limit_and_the_rest_ingested(backend, deep_folder):
    folder = deep_folder
    (folder / "top.md").write_text("The marshwillow top.", encoding="utf-8")
    # 1,100 levels of one-letter folders: about 2,200 bytes of path, well within the system's
    # limit, and past any interpreter's recursion limit.
    fd = os.open(folder, os.O_RDONLY)
    try:
        for depth in range(1, 1101):
            os.mkdir("d", dir_fd=fd)
            inner = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
            if depth in (5, 100, 101, 1100):
                name = f"level{depth}.md"
                with open(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
                    f.write(f"The marshwillow note at level {depth}.")
    finally:
        os.close(fd)

    r = ingest_dir(backend, folder, job_id="deep-1")
    assert not r.is_error, r.error
    summary = structured(r)
    # top, level5 and level100 are read; the folder at level 101 stands for the two below it.
    assert (summary["files_found"], summary["ingested"], summary["skipped"],
            summary["failed"]) == (5, 3, 2, 0)
    line = backend.wait_log("[job=deep-1] Not ingested: ")
    assert line.endswith("(2 files) (folder too deep: more than 100 levels below the folder"
                         " ingested, not walked)")
    assert documents(backend) == {"top.md", "level5.md", "level100.md"}


def test_a_folder_with_failed_files_is_no_plain_success(backend, tmp_path):
    folder = tmp_path / "partly"
    folder.mkdir()
    (folder / "good.md").write_text("The rushlight guide.", encoding="utf-8")
    (folder / "cut.pdf").write_bytes(b"%PDF-1.4 cut short")
    r = ingest_dir(backend, folder)
    assert r.is_error
    assert r.error.startswith(f"Ingested folder, with failures, {folder}: 2 files found,"
                              " 1 ingested, 0 skipped, 1 failed, 1 chunk")
    assert "\nFailed files:\n- cut.pdf: cannot read cut.pdf: " in r.error
    assert structured(r)["status"] == "completed" and documents(backend) == {"good.md"}


# --- a full disk -----------------------------------------------------------------------------

@contextlib.contextmanager
def small_tmpfs(path: Path, size: str):
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("needs root to mount a small tmpfs as a full disk")
    path.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs",
                           str(path)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)


def fill(folder: Path) -> Path:
    """Writes a file until the disk is full; gives its path."""
    filler = folder / "filler.bin"
    with open(filler, "wb", buffering=0) as f:
        block = b"\0" * 65536
        while True:
            try:
                f.write(block)
            except OSError as err:
                assert err.errno == errno.ENOSPC
                break
        while True:  # the last bytes the blocks did not fit in
            try:
                f.write(b"\0" * 512)
            except OSError:
                break
    return filler


def test_a_full_disk_is_said_as_such_and_changes_nothing(backend_factory, tmp_path):
    root = tmp_path / "root"
    with small_tmpfs(root / "data", "4m") as data:
        backend = backend_factory(root)
        kept = tmp_path / "kept"
        kept.mkdir()
        for i in range(3):
            (kept / f"kept{i}.md").write_text(f"The fennelwick record {i}.", encoding="utf-8")
        assert not ingest_dir(backend, kept).is_error
        more = tmp_path / "more"
        more.mkdir()
        for i in range(4):
            (more / f"more{i}.md").write_text(f"The saltmarrow record {i}.", encoding="utf-8")
        fill(data)
        try:
            # A folder whose files cannot be stored: the reply is an error, each file says why.
            r = ingest_dir(backend, more, job_id="full-1")
            assert r.is_error
            summary = structured(r)
            assert (summary["ingested"], summary["failed"]) == (0, 4)
            assert all(f["reason"].startswith("disk full: no space left on the disk that holds")
                       for f in summary["failed_files"]), summary["failed_files"]
            line = backend.wait_log("Directory ingestion failed [job=full-1]")
            assert f"{more}: disk full, nothing could be stored (0 ingested" in line

            # Deleting needs room too: it says the disk is full and leaves the store as it was.
            r = backend.call("DeleteSource", pb.DeleteSourceRequest(source="kept"))
            assert r.is_error and r.error.startswith("disk full: "), r.error
            assert "rollback" not in r.error
            assert documents(backend) == {"kept0.md", "kept1.md", "kept2.md"}
            hits = structured(backend.call("SearchDocuments", pb.SearchDocumentsRequest(
                query="fennelwick")))["results"]
            assert len(hits) == 3
        finally:
            for leftover in data.glob("filler*.bin"):
                leftover.unlink()
        # With room again the same delete goes through.
        r = backend.call("DeleteSource", pb.DeleteSourceRequest(source="kept"))
        assert not r.is_error, r.error
        assert documents(backend) == set()
        backend.stop()


def test_a_start_on_a_full_disk_says_the_disk_is_full(backend_factory, tmp_path):
    root = tmp_path / "root"
    with small_tmpfs(root / "data", "4m") as data:
        first = backend_factory(root)
        assert not ingest_dir(first, make_folder(tmp_path)).is_error
        assert first.stop() == 0
        fill(data)
        # Logs live outside the full disk, so the reason can be read.
        again = Backend(root, None, {})
        again.launch()
        try:
            assert again.proc.wait(timeout=60) == 1, again.stdout()
        finally:
            again.stop()
            for leftover in data.glob("filler*.bin"):
                leftover.unlink()
        said = again.stdout()
        assert "disk full: no space left on the disk that holds" in said, said
        assert "disk I/O error" not in said.replace("(disk I/O error)", ""), said
