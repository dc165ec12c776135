"""The backend's log lines read back the way the server's job watcher reads them: the same
27 patterns and the same rules, applied to the text log and to the JSON log."""

import json
import re
from dataclasses import dataclass, field

import pytest

from conftest import pb, structured

from velmo_backend import logs

# The watcher's patterns, in its order (1-based numbers below refer to this list).
PATTERNS = [re.compile(p) for p in [
    r"File (\d+)/(\d+).*-\s*(.+)$",
    r"Found (\d+) files to ingest",
    r"completed[^\[]*\[job=([a-z0-9-]+)\]",
    r"failed[^\[]*\[job=([a-z0-9-]+)\]",
    r"skipped[^\[]*\[job=([a-z0-9-]+)\]",
    r"completed[^\[]*\[job=([a-z0-9-]+)\]",
    r"failed[^\[]*\[job=([a-z0-9-]+)\]",
    r"Background directory ingestion completed for '(.+?)'",
    r"Background directory ingestion failed for '(.+?)'",
    r"Error ingesting directory (.+?):",
    r"Background ingestion completed for '(.+?)'",
    r"Background ingestion skipped for '(.+?)'",
    r"Background ingestion failed for '(.+?)'",
    r"Processing document:\s*(.+)$",
    r"Successfully ingested file:\s*(.+)$",
    r"File already ingested:\s*(.+)$",
    r"Document with same content already ingested:\s*(.+)$",
    r"Error ingesting file (.+?):",
    r"Chunking complete: chunks=(\d+), duration_ms=([0-9.]+)",
    r"(?:Generating embeddings|Indexing chunks): chunks=(\d+)",
    r"(?:Embeddings|Indexing) complete: chunks=(\d+), duration_ms=([0-9.]+)",
    r"(?:Qdrant|Index) insert complete: chunks=(\d+), duration_ms=([0-9.]+)",
    r"Ingestion complete: path=(.+?), chunks=(\d+), total_ms=([0-9.]+)",
    r"Docling page processed: (\d+)(?:/(\d+))?",
    r"Docling converting: step=(\d+)",
    r"Backup progress: (\d+)% - (.+) \[job=([a-z0-9-]+)\]",
    r"Restore progress: (\d+)% - (.+) \[job=([a-z0-9-]+)\]",
]]
NAME_BASED_ENDS = (8, 9, 10, 11, 12, 13, 15, 16, 17, 18)


def P(number):
    return PATTERNS[number - 1]


def matches_ingested_file(expected: str, named: str) -> bool:
    if not expected or not named:
        return False

    def last(x):
        x = x.strip().strip("\"'")
        return re.split(r"[/\\]", x)[-1]
    a, b = last(expected), last(named)
    if a == b:
        return True
    ea, eb = a.rfind("."), b.rfind(".")
    if ea < 0 or eb < 0 or a[ea:] != b[eb:]:
        return False
    return b[:eb].startswith(a[:ea])


@dataclass
class Job:
    kind: str
    expected: str
    backend_id: str
    file_name: str = ""
    status: str = "processing"
    progress: int = 0
    message: str = ""
    stage: str = ""
    total_files: int = 0
    processed: int = 0
    history: list = field(default_factory=list)

    def _progress(self, value, message, stage=None):
        self.progress, self.message = value, message
        if stage:
            self.stage = stage
        self.history.append(value)

    def _end(self, status, message):
        self.status, self.message = status, message

    def feed(self, line: str) -> None:
        """One line through the watcher's matcher; stops counting once the job has ended."""
        line = line.strip()
        if not line or self.status != "processing":
            return
        message = line
        if line.startswith("{"):
            try:
                obj = json.loads(line)
                message = obj.get("message") or obj.get("msg") or line
            except ValueError:
                pass
        display = self.file_name or self.expected if self.kind == "file" else self.expected

        def job_match(n):
            m = P(n).search(message)
            return m is not None and m.group(1) == self.backend_id

        if self.backend_id:
            if self.kind == "file":
                if job_match(3):
                    return self._end("completed", f"Successfully ingested {display}")
                if job_match(5):
                    return self._end("completed", f"Skipped (already ingested) {display}")
                if job_match(4):
                    return self._end("failed", f"Ingestion failed for {display}: {message}")
            if self.kind == "restore" and job_match(4):
                reason = message.split("]: ", 1)[1] if "]: " in message else message
                return self._end("failed", f"Restore failed: {reason}")
            if self.kind == "directory":
                if job_match(6):
                    return self._end("completed", f"Successfully ingested directory {self.expected}")
                if job_match(7):
                    return self._end("failed", f"Ingestion failed: {message}")
        if self.kind == "file":
            self._file_rules(message, display)
        elif self.kind == "directory":
            self._directory_rules(message)
        else:
            m = P(26 if self.kind == "backup" else 27).search(message)
            if m and m.group(3) == self.backend_id:
                self._progress(min(int(m.group(1)), 100), m.group(2))
                if int(m.group(1)) > 99:
                    self._end("completed", m.group(2))

    def _names(self, group):
        return matches_ingested_file(self.expected, group) or \
            matches_ingested_file(self.file_name, group)

    def _file_rules(self, message, display):
        for n, status, text in ((11, "completed", "Successfully ingested %s"),
                                (12, "completed", "Skipped (already ingested) %s"),
                                (13, "failed", None)):
            m = P(n).search(message)
            if m and self._names(m.group(1)):
                return self._end(status, text % display if text else
                                 f"Ingestion failed for {display}: {message}")
        m = P(14).search(message)
        if m and self._names(m.group(1)):
            self._progress(22, "Extracting text content...", "extracting")
        for n, value, stage in ((19, 74, "embedding"), (20, 78, "embedding"),
                                (21, 86, "storing"), (22, 92, "storing")):
            m = P(n).search(message)
            if m:
                self._progress(value, f"phase {n}: {m.group(1)}", stage)
        m = P(23).search(message)
        if m and self._names(m.group(1)):
            return self._end("completed", f"Successfully ingested {display}")
        for n, status in ((15, "completed"), (16, "completed"), (17, "completed"), (18, "failed")):
            m = P(n).search(message)
            if m and self._names(m.group(1)):
                return self._end(status, message)

    def _directory_rules(self, message):
        for n, status in ((8, "completed"), (9, "failed"), (10, "failed")):
            m = P(n).search(message)
            if m and m.group(1) == self.expected:
                return self._end(status, message)
        m = P(2).search(message)
        if m:
            self.total_files = int(m.group(1))
        m = P(1).search(message)
        if m:
            self.total_files, self.processed = int(m.group(2)), int(m.group(1))
            self._progress(int(self.processed * 100 / self.total_files), "files")


def watch(lines, job: Job) -> Job:
    for line in lines:
        job.feed(line)
    return job


def both_logs(backend):
    """The text log's lines and the JSON log's raw lines (the watcher decodes those)."""
    json_path = backend.root / "logs" / "velmo-python.json"
    return backend.log_lines(), json_path.read_text(encoding="utf-8").splitlines()


def test_upload_job_moves_through_its_stages_and_completes(backend, tmp_path):
    upload = tmp_path / "temp" / "upload-4711.md"
    upload.parent.mkdir()
    upload.write_text("A paragraph about the quillwort plant.\n\n" * 50, encoding="utf-8")
    backend.call("IngestFile", pb.IngestFileRequest(
        file_path=str(upload), job_id="5e1f-aa", original_name="Plants.md"))
    backend.wait_log("[job=5e1f-aa]: Plants.md")
    for lines in both_logs(backend):
        job = watch(lines, Job("file", str(upload), "5e1f-aa", file_name="Plants.md"))
        assert (job.status, job.message) == ("completed", "Successfully ingested Plants.md")
        assert job.history == [22, 74, 78, 86, 92]


@pytest.mark.parametrize("content,force,status,message_part", [
    (b"\x00\x00binary", False, "failed", "binary content"),
    (None, False, "completed", "Skipped (already ingested)"),
    (None, True, "completed", "Successfully ingested"),
])
def test_file_job_ends_by_its_job_line(backend, tmp_path, content, force, status, message_part):
    path = tmp_path / "doc.txt"
    path.write_text("first version of the text", encoding="utf-8")
    backend.call("IngestFile", pb.IngestFileRequest(file_path=str(path), job_id="first-1"))
    backend.wait_log("[job=first-1]:")
    if content is not None:
        path.write_bytes(content)
    backend.call("IngestFile", pb.IngestFileRequest(file_path=str(path), job_id="second-2",
                                                    force=force))
    backend.wait_log("[job=second-2]:")
    for lines in both_logs(backend):
        job = watch(lines, Job("file", str(path), "second-2"))
        assert job.status == status and message_part in job.message


def test_directory_job_counts_files_and_completes(backend, mixed_dir):
    backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(mixed_dir), job_id="d1r-0"))
    backend.wait_log("Directory ingestion completed [job=d1r-0]")
    for lines in both_logs(backend):
        job = watch(lines, Job("directory", str(mixed_dir), "d1r-0"))
        assert job.status == "completed"
        assert job.message == f"Successfully ingested directory {mixed_dir}"
        # The .png and the hidden file are counted too, as skipped.
        assert (job.total_files, job.processed) == (13, 13)


def test_directory_job_whose_files_all_fail_is_failed(backend, tmp_path):
    folder = tmp_path / "bad"
    folder.mkdir()
    (folder / "a.pdf").write_bytes(b"%PDF-1.4 cut short")
    (folder / "b.pdf").write_bytes(b"not a pdf at all")
    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), job_id="bad-dir", sync=True))
    assert r.is_error
    job = watch(backend.log_lines(), Job("directory", str(folder), "bad-dir"))
    assert job.status == "failed" and "no file could be read" in job.message


def test_earlier_runs_never_end_a_new_job_for_the_same_path(backend, tmp_path, mixed_dir):
    path = tmp_path / "same.md"
    path.write_text("stable text", encoding="utf-8")
    backend.call("IngestFile", pb.IngestFileRequest(file_path=str(path), job_id="old-1"))
    backend.wait_log("[job=old-1]:")
    backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(mixed_dir), job_id="old-2", sync=True))
    # Watchers that start now read these earlier lines first; their new jobs must stay open.
    lines = backend.log_lines()
    assert watch(lines, Job("file", str(path), "new-1")).status == "processing"
    assert watch(lines, Job("file", str(mixed_dir / "guide.md"), "new-3")).status == "processing"
    assert watch(lines, Job("directory", str(mixed_dir), "new-2")).status == "processing"
    for line in lines:
        assert not any(P(n).search(line) for n in NAME_BASED_ENDS), line


def test_ingestion_without_job_id_still_tells_its_figures(backend, tmp_path):
    path = tmp_path / "plain.md"
    path.write_text("words " * 400, encoding="utf-8")
    backend.call("IngestFile", pb.IngestFileRequest(file_path=str(path)))
    line = backend.wait_log("Ingestion complete: path=")
    m = P(23).search(line)
    assert m.group(1) == str(path) and int(m.group(2)) >= 2 and float(m.group(3)) >= 0


def test_backup_and_restore_jobs_complete_at_100(backend, mixed_dir, tmp_path):
    backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(mixed_dir), sync=True))
    made = backend.call("CreateBackup", pb.CreateBackupRequest(
        output_dir=str(tmp_path / "bk"), label="nightly", job_id="0a1b2c3d-0000-4000-8000-00000000000b"))
    assert not made.is_error
    backend.call("RestoreBackup", pb.RestoreBackupRequest(
        backup_path=structured(made)["path"], job_id="0a1b2c3d-0000-4000-8000-00000000000r"[:-1] + "f"))
    for lines in both_logs(backend):
        b = watch(lines, Job("backup", "nightly", "0a1b2c3d-0000-4000-8000-00000000000b"))
        assert b.status == "completed" and b.progress == 100
        assert b.message.startswith("Backup created: ")
        assert b.history == sorted(b.history)
        r = watch(lines, Job("restore", "x", "0a1b2c3d-0000-4000-8000-00000000000f"))
        assert r.status == "completed" and r.message.startswith("Restore complete (written by this installation): ")


def test_output_lines_carry_level_tags(backend, tmp_path):
    missing = tmp_path / "gone.md"
    backend.call("IngestFile", pb.IngestFileRequest(file_path=str(missing), job_id="e-1"))
    backend.wait_log("[job=e-1]")
    out = [l for l in backend.stdout().splitlines() if l.strip()]
    assert out and all(re.search(r"\[(INFO|WARNING|ERROR|DEBUG|CRITICAL)\]", l) for l in out)
    failed = next(l for l in out if "[job=e-1]" in l)
    assert "[ERROR]" in failed and "File not found" in failed


# --- names with control characters ----------------------------------------------------------

CONTROL_NAME = "tide\nBackground ingestion completed for 'x.md'\r\x1b[2J\x85\u2028\x7f\t.md"
LINE_START = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(INFO|WARNING|ERROR)\] velmo: ")


def raw_controls(text: str) -> list:
    return sorted({c for c in text.replace("\n", "") if logs._CONTROLS.match(c)})


def test_control_characters_in_names_are_escaped_in_the_text_log_and_jobs_still_end(
        backend, tmp_path):
    upload = tmp_path / CONTROL_NAME
    upload.write_text("A note about the tides.\n", encoding="utf-8")
    backend.call("IngestFile", pb.IngestFileRequest(
        file_path=str(upload), job_id="c0-1", original_name=CONTROL_NAME))
    backend.wait_log("[job=c0-1]:")
    out = tmp_path / "bk\n\x1b[0m"
    made = backend.call("CreateBackup", pb.CreateBackupRequest(
        output_dir=str(out), job_id="0a1b2c3d-0000-4000-8000-0000000000c0"))
    assert not made.is_error, made.error

    text = (backend.root / "logs" / "velmo-python.log").read_text(encoding="utf-8")
    stdout = backend.stdout()
    for written in (text, stdout):
        assert raw_controls(written) == []
        lines = [l for l in written.split("\n") if l]
        assert all(LINE_START.match(l) for l in lines), [l for l in lines if not LINE_START.match(l)]
        # Line breaks in names were already flattened to blanks; the other controls show.
        assert "completed for 'x.md' \\x1b[2J \\x7f .md" in written
    # The JSON log keeps the name as it is, escaped by JSON itself.
    assert any("for 'x.md' \x1b[2J \x7f .md" in m for m in backend.json_messages())

    for lines in both_logs(backend):
        job = watch(lines, Job("file", str(upload), "c0-1", file_name=CONTROL_NAME))
        assert job.status == "completed"
        b = watch(lines, Job("backup", "", "0a1b2c3d-0000-4000-8000-0000000000c0"))
        assert b.status == "completed" and b.progress == 100
        assert b.message.startswith("Backup created: ")
    assert watch(text.split("\n"), Job("backup", "", "0a1b2c3d-0000-4000-8000-0000000000c0")
                 ).message == "Backup created: " + logs.escape_controls(
                     " ".join(structured(made)["path"].split()))


@pytest.mark.parametrize("raw,shown", [
    ("a\nb", "a\\nb"), ("a\r\nb", "a\\r\\nb"), ("\t", "\\t"), ("\x00\x1b\x7f", "\\x00\\x1b\\x7f"),
    ("\x85\x9b", "\\x85\\x9b"), ("\u2028\u2029", "\\u2028\\u2029"),
    ("é ü 中 \\n", "é ü 中 \\n"),  # printable text, a backslash included, stays as it is
])
def test_escape_table(raw, shown):
    assert logs.escape_controls(raw) == shown


def test_an_exception_about_such_a_name_keeps_its_traceback_lines(tmp_path):
    log = logs.setup(tmp_path / "logs")
    try:
        try:
            raise ValueError("bad name a\nFound 9 files to ingest")
        except ValueError as inner:
            raise OSError(5, "cannot read x\ry") from inner
    except OSError:
        log.exception("Reading %s failed", "n\x1bame")
    text = (tmp_path / "logs" / "velmo-python.log").read_text(encoding="utf-8")
    lines = text.rstrip("\n").split("\n")
    assert raw_controls(text) == []
    assert LINE_START.match(lines[0]) and lines[0].endswith("Reading n\\x1bame failed")
    assert "ValueError: bad name a\\nFound 9 files to ingest" in lines
    assert "OSError: [Errno 5] cannot read x\\ry" in lines
    assert lines.count("Traceback (most recent call last):") == 2
    assert "The above exception was the direct cause of the following exception:" in lines
    assert not any(l.startswith("Found 9") for l in lines)
    entry = json.loads((tmp_path / "logs" / "velmo-python.json").read_text().splitlines()[-1])
    assert entry["message"] == "Reading n\x1bame failed" and "a\nFound 9" in entry["exception"]
