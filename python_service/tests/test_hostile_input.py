"""Real folders and hostile input: archive bombs, pipes, leftovers of cut-short work, long
errors, a damaged database, folder job counts, code snippets, files without an extension and
names that are not UTF-8."""

import errno
import io
import json
import os
import re
import sqlite3
import zipfile
from pathlib import Path
from types import SimpleNamespace

import grpc
import pytest

from conftest import make_docx, pb, structured, wait_for
from velmo_backend import formats, ingest, text
from velmo_backend.service import supported_formats

REPO = Path(__file__).resolve().parents[2]


def ingest_dir(backend, folder, **kw):
    return backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), sync=True, **kw))


def documents(backend) -> dict:
    listing = structured(backend.call("ListDocuments", pb.ListDocumentsRequest()))
    return {d["file_name"]: d for d in listing["documents"]}


def bomb_docx(unpacked: int) -> bytes:
    """A valid DOCX package whose body unpacks to `unpacked` bytes of blanks inside a paragraph;
    deflate makes it a few KiB."""
    good = zipfile.ZipFile(io.BytesIO(make_docx(["placeholder"])))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as bomb:
        for item in good.infolist():
            data = good.read(item)
            if item.filename == "word/document.xml":
                data = data.replace(b"placeholder", b"placeholder" + b" " * unpacked)
            bomb.writestr(item.filename, data)
    return out.getvalue()


# --- archive bombs ---------------------------------------------------------------------------

def test_a_docx_that_unpacks_past_the_file_cap_fails_alone(backend_factory, tmp_path):
    backend = backend_factory(INGEST_MAX_FILE_SIZE_MB="1")
    folder = tmp_path / "bombs"
    folder.mkdir()
    bomb = bomb_docx(3 * 1024 * 1024)
    assert len(bomb) < 64 * 1024  # small on disk: the file cap alone does not see it
    (folder / "bomb.docx").write_bytes(bomb)
    (folder / "fine.docx").write_bytes(make_docx(["The quillmarrow report."]))

    summary = structured(ingest_dir(backend, folder))
    assert (summary["ingested"], summary["failed"]) == (1, 1)
    [failed] = summary["failed_files"]
    assert failed["name"] == "bomb.docx" and "unpacks to more than 1 MB" in failed["reason"]
    assert set(documents(backend)) == {"fine.docx"}


def test_unpacked_bytes_are_counted_even_when_the_declared_sizes_lie():
    # The archive declares a small body but holds a large one: the count of bytes really
    # unpacked stops it (zipfile itself refuses to read past a declared size, so either way
    # nothing larger than the cap is unpacked).
    real = bomb_docx(2 * 1024 * 1024)
    archive = zipfile.ZipFile(io.BytesIO(real))
    member = archive.getinfo("word/document.xml")
    lying = bytearray(real)
    local = member.header_offset + 22  # local header: uncompressed size
    lying[local:local + 4] = (100).to_bytes(4, "little")
    for match in re.finditer(rb"PK\x01\x02", real):  # central directory entries
        name_len = int.from_bytes(real[match.start() + 28:match.start() + 30], "little")
        if real[match.start() + 46:match.start() + 46 + name_len] == b"word/document.xml":
            lying[match.start() + 24:match.start() + 28] = (100).to_bytes(4, "little")
    with pytest.raises(formats.ExtractError) as refused:
        formats.extract_text("lying.docx", bytes(lying), 1024 * 1024)
    assert "unpacks to more than" in str(refused.value) or "cannot read DOCX" in str(refused.value)


# --- pipes and other non-regular files ------------------------------------------------------

def test_a_named_pipe_is_skipped_and_blocks_no_worker(backend, tmp_path):
    folder = tmp_path / "withpipe"
    folder.mkdir()
    os.mkfifo(folder / "pipe.txt")
    (folder / "note.txt").write_text("The verdigrove note.", encoding="utf-8")

    summary = structured(ingest_dir(backend, folder))
    assert (summary["files_found"], summary["ingested"], summary["skipped"]) == (2, 1, 1)
    backend.wait_log("Not ingested: pipe.txt (not a regular file (named pipe))")

    # Asked for directly, the pipe is refused at once, and later work still runs.
    r = backend.call("IngestFile", pb.IngestFileRequest(file_path=str(folder / "pipe.txt"),
                                                        job_id="pipe-1"), timeout=10)
    assert r.is_error and "not a regular file (named pipe)" in r.error
    other = tmp_path / "later.md"
    other.write_text("The saltmere chapter.", encoding="utf-8")
    assert not backend.call("IngestFile", pb.IngestFileRequest(file_path=str(other),
                                                                job_id="after-1")).is_error
    backend.wait_log("Ingestion completed [job=after-1]")


@pytest.mark.parametrize("make,follow,reason", [
    (lambda p: os.mkfifo(p), True, "named pipe"),
    (lambda p: p.mkdir(), True, "folder"),
    (lambda p: os.symlink("/etc/hostname", p), False, "symbolic link"),
    (lambda p: os.symlink("/dev/null", p), True, "character device"),
])
def test_only_regular_files_are_opened(tmp_path, make, follow, reason):
    path = tmp_path / "thing"
    make(path)
    reader = SimpleNamespace(max_file_bytes=1024)
    with pytest.raises(ingest.NotRegular) as refused:
        ingest.Ingestor.read_file(reader, path, follow)
    assert reason in str(refused.value)


def test_a_file_swapped_for_a_link_after_the_walk_is_not_followed(tmp_path):
    target = tmp_path / "secret.txt"
    target.write_text("secret", encoding="utf-8")
    path = tmp_path / "seen.txt"
    os.symlink(target, path)
    reader = SimpleNamespace(max_file_bytes=1024)
    real_lstat = os.lstat
    # The walk saw a regular file; by the time it is opened it is a link.
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(os, "lstat", lambda p, *a, **k: real_lstat(target))
        with pytest.raises(ingest.NotRegular, match="symbolic link"):
            ingest.Ingestor.read_file(reader, path, False)


# --- links ----------------------------------------------------------------------------------

def test_links_out_of_the_folder_are_skipped_and_loops_end(backend, tmp_path):
    outside = tmp_path / "outside"
    (outside / "stuff").mkdir(parents=True)
    (outside / "secret.txt").write_text("The obsidianquill secret.", encoding="utf-8")
    (outside / "stuff" / "more.txt").write_text("The duskmantle file.", encoding="utf-8")
    folder = tmp_path / "shared"
    (folder / ".private").mkdir(parents=True)
    (folder / "sub").mkdir()
    (folder / "note.txt").write_text("The verdigrove note.", encoding="utf-8")
    (folder / ".private" / "inside.txt").write_text("The cobaltwren entry.", encoding="utf-8")
    os.symlink(".private/inside.txt", folder / "alias.txt")  # inside: read
    os.symlink("../outside/secret.txt", folder / "shadow.txt")
    os.symlink(outside / "secret.txt", folder / "absolute.md")
    os.symlink(outside / "stuff", folder / "elsewhere")  # a folder outside
    os.symlink("loop_b", folder / "loop_a")
    os.symlink("loop_a", folder / "loop_b")
    os.symlink("..", folder / "sub" / "up")  # a folder loop inside: walked once, at its place

    summary = structured(ingest_dir(backend, folder, job_id="links-1"))
    # The hidden folder is passed over (its one file counted as skipped); its file is still
    # read through the link that leads to it from inside the folder.
    assert (summary["files_found"], summary["ingested"], summary["skipped"],
            summary["failed"]) == (8, 2, 6, 0), summary
    real = os.path.realpath(outside)
    for name, target in (("shadow.txt", "secret.txt"), ("absolute.md", "secret.txt"),
                         ("elsewhere", "stuff")):
        backend.wait_log(f"Not ingested: {name} (link leads outside the folder: {real}/{target})")
    backend.wait_log("Not ingested: loop_a (link loop: it never reaches a file)")
    backend.wait_log("Directory ingestion completed [job=links-1]")

    def found(word):
        reply = structured(backend.call("SearchDocuments", pb.SearchDocumentsRequest(query=word)))
        return [r["file_name"] for r in reply["results"]]
    assert found("verdigrove") == ["note.txt"] and found("cobaltwren") == ["alias.txt"]
    assert found("obsidianquill") == [] and found("duskmantle") == []
    assert set(documents(backend)) == {"note.txt", "alias.txt"}

    # A file the owner names is read wherever its link leads, as before.
    r = backend.call("IngestFile", pb.IngestFileRequest(file_path=str(folder / "shadow.txt"),
                                                        job_id="named-1"))
    assert not r.is_error, r.error
    backend.wait_log("Ingestion completed [job=named-1]")
    assert found("obsidianquill") == ["shadow.txt"]


def test_a_file_opened_outside_its_folder_is_refused_after_the_walk(tmp_path):
    # What the walk saw may change before the file is opened: the opened file itself must
    # still lie inside the folder, whichever link or folder was swapped in.
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("secret", encoding="utf-8")
    folder = tmp_path / "folder"
    (folder / "real").mkdir(parents=True)
    (folder / "real" / "note.txt").write_text("note", encoding="utf-8")
    os.symlink("real/note.txt", folder / "inside.txt")
    os.symlink(outside / "secret.txt", folder / "swapped.txt")
    os.symlink(outside, folder / "sub")
    reader = SimpleNamespace(max_file_bytes=1024)
    within = os.path.realpath(folder)
    for name, follow, expected in (("real/note.txt", False, b"note"),
                                   ("inside.txt", True, b"note"),
                                   ("swapped.txt", True, None),
                                   ("sub/secret.txt", False, None)):
        if expected is not None:
            assert ingest.Ingestor.read_file(reader, folder / name, follow, within=within) == expected
            continue
        with pytest.raises(ingest.LeadsOutside, match="link leads outside the folder: "
                           + re.escape(os.path.realpath(outside / "secret.txt"))):
            ingest.Ingestor.read_file(reader, folder / name, follow, within=within)


# --- leftovers ------------------------------------------------------------------------------

def test_a_failed_mirror_write_leaves_no_temporary_file(tmp_path, monkeypatch):
    writer = SimpleNamespace(cipher=SimpleNamespace(seal_file=lambda data: data),
                             data_dir=tmp_path)

    def full_disk(src, dst):
        raise OSError(errno.ENOSPC, "No space left on device")
    monkeypatch.setattr(os, "replace", full_disk)
    with pytest.raises(ingest.DiskFull, match="^disk full: no space left on the disk that"):
        ingest.Ingestor._write_mirror(writer, tmp_path / "docs" / "a.txt", b"text")
    assert list((tmp_path / "docs").iterdir()) == []


def test_leftovers_are_removed_at_start_with_one_line(backend_factory, tmp_path):
    root = tmp_path / "root"
    mirrors = root / "data" / "documents" / "notes"
    mirrors.mkdir(parents=True)
    (mirrors / ".doc7.txt.tmp-139872").write_bytes(b"")
    (mirrors / ".doc8.txt.tmp-139873").write_bytes(b"")
    (mirrors / ".velmo-0123456789abcdef.tmp").write_bytes(b"")
    (mirrors / "doc9.txt").write_text("kept", encoding="utf-8")
    (mirrors / ".plan.tmp-notes").write_text("kept: not a name we write", encoding="utf-8")
    partial = root / "data" / "backups" / ".velmo-backup-20261217-101500.partial"
    (partial / "documents").mkdir(parents=True)
    (partial / "velmo.db").write_bytes(b"x" * 5000)
    finished = root / "data" / "backups" / "velmo-backup-20261216-101500"
    finished.mkdir()

    backend = backend_factory(root)
    lines = [l for l in backend.log_lines() if "Removed leftovers of interrupted work" in l]
    assert len(lines) == 1
    assert "3 temporary files" in lines[0] and "1 unfinished backups" in lines[0]
    assert sorted(p.name for p in mirrors.iterdir()) == [".plan.tmp-notes", "doc9.txt"]
    assert not partial.exists() and finished.is_dir()


# --- long errors ----------------------------------------------------------------------------

@pytest.mark.parametrize("message,expected_start", [
    ("short error", "short error"),
    ("No space left on device\n" + "/data/x.tmp\n" * 6000, "No space left on device\n/data/x.tmp"),
    ("é" * 3000, "é" * 900),                       # two-byte characters never split
    ("first " * 1000 + "\nsecond", "first first"),  # a first line too long is cut itself
])
def test_error_texts_are_cut_to_2_kib_at_character_boundaries(message, expected_start):
    cut = text.cut_error(message)
    assert len(cut.encode("utf-8")) <= 2048
    assert cut.startswith(expected_start)
    if cut != message:
        assert cut.endswith("(cut; the full text is in the backend's log)")
        assert "\n/data/x.tmp\n" not in cut[-60:]  # whole lines only after the first


def test_a_70_kb_error_arrives_cut_in_replies_and_statuses(backend, tmp_path):
    long_path = "/nowhere/" + "d" * 70_000
    r = backend.call("IngestFile", pb.IngestFileRequest(file_path=long_path))
    assert r.is_error and r.error.startswith("File not found: /nowhere/ddd")
    assert len(r.error.encode()) <= 2048 and len(r.text.encode()) <= 2048
    backend.wait_log("Full text of an error cut for its reply: File not found: /nowhere/")
    assert any(len(l) > 70_000 for l in backend.log_lines())

    # A backup followed by a job id ends its call with an RPC error: the status details are
    # cut too, so the server sees the message and not a metadata-size failure.
    with pytest.raises(grpc.RpcError) as failed:
        backend.call("CreateBackup", pb.CreateBackupRequest(
            output_dir=str(tmp_path / ("b" * 250) / ("c" * 250) / ("e" * 70_000)), job_id="bk-1"))
    assert failed.value.code() == grpc.StatusCode.FAILED_PRECONDITION
    assert failed.value.details().startswith("Cannot create backup folder")
    assert len(failed.value.details().encode()) <= 2048


# --- a damaged database ---------------------------------------------------------------------

def test_a_damaged_database_is_reported_failed_and_refuses_writes(backend_factory, tmp_path):
    root = tmp_path / "root"
    backend = backend_factory(root)
    folder = tmp_path / "kb"
    folder.mkdir()
    for i in range(60):
        (folder / f"doc{i}.txt").write_text(f"Document {i} about the tidewhistle. " * 40,
                                            encoding="utf-8")
    assert not ingest_dir(backend, folder).is_error
    saved = structured(backend.call("CreateBackup", pb.CreateBackupRequest()))
    backend.stop()

    db = root / "data" / "velmo.db"
    with sqlite3.connect(db) as conn:
        page_size = conn.execute("PRAGMA page_size").fetchone()[0]
        pages = conn.execute("PRAGMA page_count").fetchone()[0]
    with open(db, "r+b") as f:  # overwrite pages in the middle, as a failing disk would
        for page in range(pages // 3, pages // 3 + 4):
            f.seek(page * page_size)
            f.write(b"\xa5" * page_size)

    backend.start()
    health = backend.call("HealthCheck", pb.EmptyRequest())
    assert not health.is_error  # it answers; the store is what failed
    body = structured(health)
    assert body["status"] == "degraded" and body["api_rag"] is False
    assert body["store"]["status"] == "failed"
    assert "failed its integrity check" in body["store"]["error"]
    backend.wait_log("Knowledge base failed:")

    note = tmp_path / "new.txt"
    note.write_text("A new note.", encoding="utf-8")
    refused = backend.call("IngestFile", pb.IngestFileRequest(file_path=str(note)))
    assert refused.is_error and "not accepting changes" in refused.error
    assert ingest_dir(backend, folder).is_error
    assert backend.call("DeleteSource", pb.DeleteSourceRequest(source="kb")).is_error
    # Reads that do not touch the damage still answer.
    assert not backend.call("GetSupportedFormats", pb.EmptyRequest()).is_error
    assert not backend.call("ListBackups", pb.ListBackupsRequest()).is_error

    # A restore puts a sound database back, and the check after it clears the failure.
    restored = backend.call("RestoreBackup", pb.RestoreBackupRequest(
        backup_path=saved["backup_path"]))
    assert not restored.is_error, restored.error
    body = structured(backend.call("HealthCheck", pb.EmptyRequest()))
    assert body["status"] == "ok" and body["store"]["status"] == "ok"
    assert not backend.call("IngestFile", pb.IngestFileRequest(file_path=str(note))).is_error


# --- a folder job's counts ------------------------------------------------------------------

def test_folder_reply_and_end_line_give_counts_and_failed_files(backend, tmp_path):
    folder = tmp_path / "mixed"
    folder.mkdir()
    (folder / "good.md").write_text("The emberlock guide.", encoding="utf-8")
    (folder / "bad.pdf").write_bytes(b"%PDF-1.4 not really a pdf")
    (folder / "blank.txt").write_text("   \n", encoding="utf-8")
    (folder / "picture.bin").write_bytes(b"\x00\x01\x02\x03")
    for i in range(25):
        (folder / f"broken{i:02d}.pdf").write_bytes(b"%PDF-1.4 cut short " + b"x" * 600)

    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), sync=True, job_id="cnt-1"))
    summary = structured(r)
    assert (summary["ingested"], summary["skipped"], summary["failed"]) == (1, 1, 27)
    assert len(summary["failed_files"]) == 27 and summary["failed_not_listed"] == 0
    by_name = {f["name"]: f["reason"] for f in summary["failed_files"]}
    assert "cannot read bad.pdf" in by_name["bad.pdf"]
    assert "no text content" in by_name["blank.txt"]
    assert all(len(f["reason"].encode()) <= 300 for f in summary["failed_files"])

    line = backend.wait_log("Directory ingestion completed [job=cnt-1]")
    assert "(1 ingested, 1 skipped, 27 failed, 1 chunk)" in line
    details = json.loads(line[line.rindex(' details={"ingested":') + len(" details="):])
    assert (details["ingested"], details["skipped"], details["failed"]) == (1, 1, 27)
    assert details["failed_files"][0]["name"] == "bad.pdf"
    assert len(details["failed_files"]) + details["failed_not_listed"] == 27


def test_a_folder_whose_files_all_fail_names_them_in_its_end_line(backend, tmp_path):
    folder = tmp_path / "allbad"
    folder.mkdir()
    (folder / "a.pdf").write_bytes(b"%PDF-1.4 cut short")
    backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), job_id="bad-1"))
    line = backend.wait_log("Directory ingestion failed [job=bad-1]")
    details = json.loads(line[line.rindex(" details=") + len(" details="):])
    assert details["failed"] == 1 and details["failed_files"][0]["name"] == "a.pdf"


# --- snippets -------------------------------------------------------------------------------

def test_code_snippets_keep_lines_and_document_snippets_keep_paragraphs(backend, tmp_path):
    folder = tmp_path / "src"
    folder.mkdir()
    lines = [f"    total_{i} = compute_{i}(value)" for i in range(30)]
    lines[14] = "    result = spindlewort_factor(value)"
    (folder / "calc.py").write_text("def calculate(value):\n" + "\n".join(lines) + "\n",
                                    encoding="utf-8")
    (folder / "notes.md").write_text("First paragraph here.\n\nSecond   paragraph with\n"
                                     "the gloamfern word.\n", encoding="utf-8")
    ingest_dir(backend, folder)

    code = structured(backend.call("SearchCode", pb.SearchCodeRequest(query="spindlewort_factor")))
    snippet = code["results"][0]["snippet"]
    assert "\n    result = spindlewort_factor(value)\n" in snippet
    assert len(snippet) <= 240
    source_lines = set(("def calculate(value):\n" + "\n".join(lines)).split("\n"))
    assert all(line in source_lines for line in snippet.split("\n"))  # whole lines only

    doc = structured(backend.call("SearchDocuments", pb.SearchDocumentsRequest(query="gloamfern")))
    assert doc["results"][0]["snippet"] == ("First paragraph here.\n\n"
                                            "Second paragraph with the gloamfern word.")


# --- files without an extension -------------------------------------------------------------

@pytest.mark.parametrize("name,content,kind", [
    ("README", b"Read me: the frostquill project.\n", ("document", "text")),
    ("NOTES.proto", b"syntax = \"proto3\"; // frostquill\n", ("document", "text")),
    ("Makefile", b"all:\n\tcc -o frostquill main.c\n", ("code", "makefile")),
    ("Dockerfile", b"FROM debian\nRUN echo frostquill\n", ("code", "dockerfile")),
    ("CMakeLists.txt", b"project(frostquill)\n", ("code", "cmake")),
    ("Jenkinsfile", b"pipeline { agent any } // frostquill\n", ("code", "groovy")),
])
def test_files_without_a_known_extension_are_judged_by_content(backend, tmp_path, name,
                                                               content, kind):
    path = tmp_path / name
    path.write_bytes(content)
    r = backend.call("IngestFile", pb.IngestFileRequest(file_path=str(path), job_id="x-1"))
    assert not r.is_error, r.error
    backend.wait_log("Ingestion completed [job=x-1]")
    doc = documents(backend)[name]
    assert (doc["file_type"], doc["language"]) == kind


@pytest.mark.parametrize("content", [b"\x7fELF\x02\x01\x01\x00\x00", b"caf\xe9 au lait"])
def test_binary_files_without_a_known_extension_are_refused_with_the_reason(backend, tmp_path,
                                                                            content):
    path = tmp_path / "blob"
    path.write_bytes(content)
    r = backend.call("IngestFile", pb.IngestFileRequest(file_path=str(path)))
    assert r.is_error and r.error == ("Unsupported file type 'blob': blob"
                                      " (binary content, not a text file)")


# --- names that are not UTF-8 ---------------------------------------------------------------

def test_a_name_that_is_not_utf8_is_ingested_under_a_valid_name(backend, tmp_path):
    folder = tmp_path / "names"
    folder.mkdir()
    os.mkdir(os.path.join(os.fsencode(folder), b"sub\xff"))
    with open(os.path.join(os.fsencode(folder), b"sub\xff", b"inv\xff\xfeutf.txt"), "wb") as f:
        f.write(b"The larkspindle inventory.")
    (folder / "ok.txt").write_text("The ordinary file.", encoding="utf-8")

    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), sync=True, job_id="names-1"))
    assert not r.is_error, r.error
    assert (structured(r)["ingested"], structured(r)["failed"]) == (2, 0)
    hits = structured(backend.call("SearchDocuments",
                                   pb.SearchDocumentsRequest(query="larkspindle")))["results"]
    assert hits[0]["file_name"] == "inv\ufffd\ufffdutf.txt"
    assert hits[0]["file_path"].endswith("sub\ufffd/inv\ufffd\ufffdutf.txt")
    backend.wait_log("File 2/2 - sub\ufffd/inv\ufffd\ufffdutf.txt")


def test_names_up_to_the_255_byte_limit_are_ingested(backend, tmp_path):
    """The mirror's temporary copy has a short name of its own, so a name near the limit fits."""
    folder = tmp_path / "long"
    folder.mkdir()
    ascii_name = "n" * 247 + ".md"                 # 250 bytes
    utf8_name = "ü" * 125 + ".md"                  # 253 bytes in UTF-8
    alone_name = "a" * 252 + ".md"                 # 255 bytes
    for name, word in ((ascii_name, "quillbarrow"), (utf8_name, "fernwhistle")):
        (folder / name).write_text(f"The {word} ledger.", encoding="utf-8")
    assert len(utf8_name.encode()) == 253
    r = ingest_dir(backend, folder, job_id="long-1")
    assert not r.is_error, r.error
    assert (structured(r)["ingested"], structured(r)["failed"]) == (2, 0)

    alone = tmp_path / alone_name
    alone.write_text("The marrowlance ledger.", encoding="utf-8")
    r = backend.call("IngestFile", pb.IngestFileRequest(file_path=str(alone), job_id="long-2"))
    assert not r.is_error, r.error
    wait_for(lambda: alone_name in documents(backend))
    assert {ascii_name, utf8_name} <= set(documents(backend))
    for word, name in (("quillbarrow", ascii_name), ("fernwhistle", utf8_name),
                       ("marrowlance", alone_name)):
        hits = structured(backend.call("SearchDocuments",
                                       pb.SearchDocumentsRequest(query=word)))["results"]
        assert [h["file_name"] for h in hits] == [name]


# (name on disk, as the answer's text shows it)
ODD_NAMES = [
    ("invoice\u202egpj.md", "invoice\\u202egpj.md"),
    ("two\n2. forged.md", "two\\n2. forged.md"),
    ("\x1b[31mred.md", "\\x1b[31mred.md"),
    ("back\rspace.md", "back\\rspace.md"),
    ("iso\u2066late\u2069.md", "iso\\u2066late\\u2069.md"),
]


def test_names_show_their_controls_escaped_in_answers_and_stay_whole_in_data(backend, tmp_path):
    folder = tmp_path / "odd"
    folder.mkdir()
    for i, (name, _) in enumerate(ODD_NAMES):
        (folder / name).write_text(f"The glimmerwort tally {i}.", encoding="utf-8")
    r = ingest_dir(backend, folder, source="odd\u202esrc", job_id="odd-1")
    assert not r.is_error, r.error
    assert structured(r)["ingested"] == len(ODD_NAMES)

    r = backend.call("SearchDocuments", pb.SearchDocumentsRequest(query="glimmerwort", top_k=10))
    listing = backend.call("ListDocuments", pb.ListDocumentsRequest())
    sources = backend.call("ListDocumentSources", pb.ListDocumentSourcesRequest())
    for answer in (r.text, listing.text, sources.text):
        assert not re.search("[\x00-\x08\x0b-\x1f\x7f\u202e\u2066\u2069]", answer), answer
    for _, escaped in ODD_NAMES:
        assert escaped in r.text and escaped in listing.text
    assert "odd\\u202esrc" in sources.text
    # One numbered line per result: no name adds one of its own.
    assert len(re.findall(r"^\d+\. ", r.text, re.M)) == len(ODD_NAMES)
    assert len(listing.text.split("\n")) == 1 + len(ODD_NAMES)
    # The structured data keeps the names as they are.
    assert {h["file_name"] for h in structured(r)["results"]} == {n for n, _ in ODD_NAMES}


# --- supported formats ----------------------------------------------------------------------

def test_supported_formats_reply_names_every_rule_and_the_readme_matches_it(backend_factory):
    backend = backend_factory(INGEST_MAX_FILE_SIZE_MB="7")
    reply = structured(backend.call("GetSupportedFormats", pb.EmptyRequest()))
    assert {".rst", ".htm", ".csv", ".log"} <= set(reply["documents"])
    assert not {".proto", ".conf", ".zsh", ".fish"} & set(reply["formats"])
    assert "Makefile" in reply["build_files"] and reply["max_file_size_mb"] == 7
    assert reply["text_detection"]["sniff_bytes"] == 8192

    # The README's section is the default reply, word for word in its lists.
    _, default = supported_formats(100 * 1024 * 1024)
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## What it reads"):]
    section = section[:section.index("\n## ", 5)]

    def listed(label):
        line = next(l for l in section.splitlines() if l.startswith(f"- **{label}"))
        return re.findall(r"`([^`]+)`", line)
    assert listed("Documents") == default["documents"]
    assert listed("Code") == default["code"]
    assert listed("Build files") == default["build_files"]
    assert f"{default['max_file_size_mb']} MB" in section
    assert f"first {default['text_detection']['sniff_bytes'] // 1024} KiB" in section
