"""Ingestion: files and folders are read, mirrored under data/<collection>/<dirname>/, cut
into chunks and stored. Requests are answered once the work is accepted; the work runs on a
small pool. Progress is told only in log lines: a job that carries an id ends with exactly one
"[job=<id>]" completed, skipped or failed line."""

import errno
import hashlib
import json
import os
import re
import stat
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from . import formats, logs, symbols, text
from .crypto import Cipher
from .settings import DEFAULT_MAX_FILE_MB
from .store import NewDocument, Store

_SKIP_DIRS = {"node_modules", "__pycache__"}
_CODE_CHUNK = 1500
_DOC_CHUNK = 1000


class IngestError(Exception):
    """A request we refuse before any background work starts."""


class NotRegular(IngestError):
    """A path that names no regular file: nothing is read from it."""


_KINDS = {stat.S_IFIFO: "named pipe", stat.S_IFSOCK: "socket", stat.S_IFCHR: "character device",
          stat.S_IFBLK: "block device", stat.S_IFDIR: "folder", stat.S_IFLNK: "symbolic link"}
# A folder reply names this many failed files; its last log line as many as fit in its budget.
_LISTED_FAILURES = 20
_REASON_BYTES = 300
_DETAILS_BYTES = 4096


class LeadsOutside(NotRegular):
    """A file of a folder being ingested that is really somewhere outside that folder."""


def _outside(real: str) -> LeadsOutside:
    return LeadsOutside(f"link leads outside the folder: {text.valid_text(real)}")


def _inside(real: str, folder: str) -> bool:
    return real == folder or real.startswith(folder.rstrip(os.sep) + os.sep)


def _not_regular(mode: int) -> NotRegular:
    return NotRegular(f"not a regular file ({_KINDS.get(stat.S_IFMT(mode), 'special file')})")


@dataclass
class Outcome:
    status: str  # "ingested", "skipped" or "failed"
    detail: str
    chunks: int = 0
    not_read: bool = False  # skipped for its kind (not a regular file, not text)


def clean_job_id(job_id: str) -> str:
    # The id goes into log lines that others parse; keep it to the characters ids use.
    return re.sub(r"[^A-Za-z0-9._-]", "", job_id or "")[:80]


def tag(job_id: str) -> str:
    return f"[job={job_id}] " if job_id else ""


def ended(what: str, job_id: str) -> str:
    """'<what> [job=<id>]': the word right before the tag is what the job watchers read."""
    return f"{what} [job={job_id}]" if job_id else what


def _one_line(value: str) -> str:
    return " ".join(text.valid_text(str(value)).split())


def _ms(since: float) -> str:
    return f"{(time.perf_counter() - since) * 1000:.1f}"


class Ingestor:
    def __init__(self, root: Path, data_dir: Path, store: Store, cipher: Cipher, workers: int = 2,
                 max_file_bytes: int = DEFAULT_MAX_FILE_MB * 1024 * 1024):
        self.root = root
        self.data_dir = data_dir
        self.store = store
        self.cipher = cipher
        self.max_file_bytes = max_file_bytes
        self.log = logs.get()
        self.stopping = threading.Event()
        self._pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="ingest")

    def shutdown(self) -> None:
        self.stopping.set()
        self._pool.shutdown(wait=False, cancel_futures=True)

    def resolve(self, path_text: str) -> Path:
        path = Path(path_text.strip()).expanduser()
        return path if path.is_absolute() else self.root / path

    def _taken_from(self, path_text: str) -> str:
        """For a relative path, where it was looked for."""
        if Path(path_text.strip()).expanduser().is_absolute():
            return ""
        return f" (a relative path is taken from {self.root}; give an absolute path)"

    def read_file(self, path: Path, follow_link: bool = True, head: int = 0,
                  within: str = "") -> bytes:
        """The file's bytes (only its first `head` bytes when head > 0), unless it is larger
        than the limit: that is told before it is read, and again while reading for a file
        that grows meanwhile (IngestError). Only a regular file is read: the kind is checked
        before opening, the open never blocks (a pipe would) and never follows a final link
        unless asked to, and the kind is checked again on the open descriptor (NotRegular).
        With `within` (a real folder path), the opened file must lie inside that folder, so a
        link or folder swapped in after the walk leads nowhere else (LeadsOutside).
        OSError when it cannot be read."""
        limit = self.max_file_bytes
        info = os.stat(path) if follow_link else os.lstat(path)
        if not stat.S_ISREG(info.st_mode):
            raise _not_regular(info.st_mode)
        flags = os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
        if not follow_link:
            flags |= getattr(os, "O_NOFOLLOW", 0)
        try:
            fd = os.open(path, flags)
        except OSError as err:
            if err.errno == errno.ELOOP:  # became a link after the walk saw a file
                raise _not_regular(stat.S_IFLNK) from err
            raise
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                raise _not_regular(info.st_mode)
            if within:
                try:
                    real = os.readlink(f"/proc/self/fd/{fd}")
                except OSError:  # no /proc: the walk's own check stands alone
                    real = within
                if not _inside(real, within):
                    raise _outside(real)
            size = info.st_size
            wanted = head if head > 0 else limit + 1
            if head <= 0 and size > limit:
                wanted = 0
            parts, got = [], 0
            while got < wanted:
                part = os.read(fd, min(1024 * 1024, wanted - got))
                if not part:
                    break
                parts.append(part)
                got += len(part)
        finally:
            os.close(fd)
        data = b"".join(parts)
        if head > 0 or (size <= limit and len(data) <= limit):
            return data
        size = max(size, len(data))
        raise IngestError(f"File too large: {text.human_size(size)}, above the limit of"
                          f" {text.human_size(limit)} (INGEST_MAX_FILE_SIZE_MB)")

    # --- one file ----------------------------------------------------------------------

    def submit_file(self, file_path: str, source: str, force: bool, job_id: str,
                    original_name: str) -> dict:
        """Read the file now (an uploaded copy is deleted once we answer), work later."""
        job_id = clean_job_id(job_id)
        try:
            if not file_path.strip():
                raise IngestError("file_path is required")
            path = self.resolve(file_path)
            if not os.path.lexists(path):
                raise IngestError(f"File not found: {file_path}{self._taken_from(file_path)}")
            # An upload's name may carry its place inside an uploaded folder ("docs/a/README.md"):
            # it is mirrored there, so same-named files of different subfolders stay apart.
            parts = _upload_parts(original_name) if original_name.strip() else [path.name]
            if not parts:
                raise IngestError(f"Invalid file name: {original_name.strip()}")
            name = parts[-1]
            self.store.require_key()
            self.store.require_writable()
            self.store.gate.check_open()
            try:
                data = self.read_file(path)
            except NotRegular as err:
                raise NotRegular(f"Cannot ingest {file_path}: {err}") from err
            except OSError as err:
                raise IngestError(f"Cannot read file {file_path}: {err.strerror or err}") from err
            kind = formats.classify(name, data[:formats.SNIFF_BYTES])
            if kind is None:
                raise IngestError(f"Unsupported file type '{Path(name).suffix or name}': {name}"
                                  f" ({formats.BINARY_REASON})")
        except Exception as err:
            self.log.error("%s: %s: %s", ended("Ingestion failed", job_id),
                           _one_line(file_path), _one_line(err))
            raise IngestError(str(err)) from err
        collection, language = kind
        cpp_folder = (formats.is_header(name) and not original_name.strip()
                      and _folder_is_cpp(path.parent))
        language = formats.refine_language(name, language, data, cpp_folder)
        if original_name.strip():
            # An upload: its temporary path means nothing later, so the mirror is the document.
            dirname = _safe_part(source) or "uploads"
            mirror = self._mirror_path(collection, dirname, Path(*parts))
            identity = str(mirror)
            source = source.strip() or "uploads"
        else:
            dirname = _safe_part(path.parent.name) or "root"
            mirror = self._mirror_path(collection, dirname, Path(name), owner=str(path))
            identity = text.valid_text(str(path))
            source = source.strip() or text.valid_text(path.parent.name) or "root"
        name = text.valid_text(name)
        self._pool.submit(self._file_job, job_id, file_path, name, data, collection, language,
                          source, identity, mirror, force)
        return {"job_id": job_id, "file_path": identity, "collection": collection,
                "source": source, "status": "accepted"}

    def _file_job(self, job_id, label, name, data, collection, language, source, identity,
                  mirror, force) -> None:
        try:
            outcome = self.ingest_bytes(job_id, label, name, data, collection, language, source,
                                        identity, mirror, force)
        except Exception as err:  # keep the job's end line even on a fault of ours
            self.log.exception("Unexpected ingestion fault for %s", _one_line(label))
            outcome = Outcome("failed", f"internal error: {err}")
        display = _one_line(name)
        if outcome.status == "ingested":
            self.log.info("%s: %s (%s)", ended("Ingestion completed", job_id), display,
                          outcome.detail)
        elif outcome.status == "skipped":
            self.log.info("%s: %s (%s)", ended("Ingestion skipped", job_id), display,
                          _one_line(outcome.detail))
        else:
            self.log.error("%s: %s: %s", ended("Ingestion failed", job_id), display,
                           _one_line(outcome.detail))

    def ingest_bytes(self, job_id, label, name, data, collection, language, source, identity,
                     mirror: Path, force) -> Outcome:
        """The pipeline for one file's bytes; progress lines carry the job tag first, so no
        path or name in them can be read as another job's end."""
        t = tag(job_id)
        start = time.perf_counter()
        self.log.info("%sProcessing document: %s", t, _one_line(label))
        digest = hashlib.sha256(data).hexdigest()
        if not force:
            known = self.store.find_document(identity)
            if known and known["content_hash"] == digest and known["language"] == language:
                return Outcome("skipped", "unchanged since it was last ingested")
            twin = self.store.find_by_hash(collection, digest)
            if twin and twin["file_path"] != identity:
                return Outcome("skipped", f"same content already ingested as {twin['file_path']}")
        try:
            content = formats.extract_text(name, data, self.max_file_bytes)
        except formats.ExtractError as err:
            return Outcome("failed", f"cannot read {name}: {err}")
        phase = time.perf_counter()
        size = _CODE_CHUNK if collection == "code" else _DOC_CHUNK
        chunks = text.chunk_text(content, size=size)
        self.log.info("%sChunking complete: chunks=%d, duration_ms=%s", t, len(chunks), _ms(phase))
        phase = time.perf_counter()
        # No embedding model and no vector store here: the chunks go into the full-text index,
        # and the log says so.
        self.log.info("%sIndexing chunks: chunks=%d", t, len(chunks))
        found = symbols.extract(language, content) if collection == "code" else []
        prepared = self.store.prepare(NewDocument(
            collection=collection, file_path=identity, file_name=name, source=source,
            language=language, content_hash=digest, size_bytes=len(data),
            mirror_path=str(mirror), chunks=chunks, symbols=found))
        self.log.info("%sIndexing complete: chunks=%d, duration_ms=%s", t, len(chunks), _ms(phase))
        if self.stopping.is_set():
            return Outcome("failed", "the service is shutting down")
        phase = time.perf_counter()
        # The copy and its row go in together, never across a restore.
        with self.store.gate.working():
            self._write_mirror(mirror, data)
            self.store.add_document(prepared)
        self.log.info("%sIndex insert complete: chunks=%d, duration_ms=%s", t, len(chunks),
                      _ms(phase))
        total_ms = _ms(start)
        if not job_id:
            # This line names the file and ends a watched job by that name; with a job id
            # the "[job=<id>]" end line says it instead, so an earlier run's line for the same
            # path can never end a later job.
            self.log.info("Ingestion complete: path=%s, chunks=%d, total_ms=%s",
                          _one_line(label), len(chunks), total_ms)
        return Outcome("ingested", f"chunks={len(chunks)}, total_ms={total_ms}", len(chunks))

    # --- folders -----------------------------------------------------------------------

    def start_directory(self, directory_path: str, source: str, force: bool, sync: bool,
                        job_id: str) -> dict:
        job_id = clean_job_id(job_id)
        try:
            if not directory_path.strip():
                raise IngestError("directory_path is required")
            folder = self.resolve(directory_path)
            if not folder.exists():
                raise IngestError(f"Directory not found: {directory_path}"
                                  f"{self._taken_from(directory_path)}")
            if not folder.is_dir():
                raise IngestError(f"Not a directory: {directory_path}")
            self.store.require_key()
            self.store.require_writable()
            self.store.gate.check_open()
        except Exception as err:
            self.log.error("%s: %s: %s", ended("Directory ingestion failed", job_id),
                           _one_line(directory_path), _one_line(err))
            raise IngestError(str(err)) from err
        source = source.strip() or text.valid_text(folder.name) or "root"
        if sync:
            return self._directory_job(job_id, directory_path, folder, source, force)
        self._pool.submit(self._directory_job, job_id, directory_path, folder, source, force)
        return {"job_id": job_id, "directory": str(folder), "source": source,
                "status": "accepted"}

    def _directory_job(self, job_id, label, folder: Path, source, force) -> dict:
        t = tag(job_id)
        counts = {"ingested": 0, "skipped": 0, "failed": 0}
        chunks = 0
        failures: list[dict] = []  # {"name", "reason"}, reasons in full
        try:
            real_folder = os.path.realpath(folder)
            files = self._walk(folder, real_folder)
            self.log.info("%sFound %d files to ingest", t, len(files))
            dirname = _safe_part(folder.name) or "root"
            cpp_folder = formats.folder_is_cpp(
                path.name for path, _, refused in files if not refused)
            for number, (path, follow_link, refused) in enumerate(files, 1):
                if self.stopping.is_set():
                    raise RuntimeError("the service is shutting down")
                rel = path.relative_to(folder)
                shown = _one_line(str(rel))
                self.log.info("%sFile %d/%d - %s", t, number, len(files), shown)
                if refused:
                    outcome = Outcome("skipped", refused, not_read=True)
                else:
                    outcome = self._directory_file(job_id, path, follow_link, rel, dirname,
                                                   source, force, real_folder, cpp_folder)
                counts[outcome.status] += 1
                chunks += outcome.chunks
                if outcome.status == "failed":
                    failures.append({"name": text.valid_text(str(rel)), "reason": outcome.detail})
                    self.log.warning("%sCould not ingest %s: %s", t, _one_line(str(path)),
                                     _one_line(outcome.detail))
                elif outcome.status == "ingested":
                    self.log.info("%sStored %s: %s", t, shown, outcome.detail)
                elif outcome.not_read:
                    self.log.info("%sNot ingested: %s (%s)", t, shown, _one_line(outcome.detail))
                elif outcome.status == "skipped":
                    self.log.info("%sUnchanged, not re-read: %s (%s)", t, shown,
                                  _one_line(outcome.detail))
        except Exception as err:
            self.log.error("%s: %s: %s", ended("Directory ingestion failed", job_id),
                           _one_line(label), _one_line(err))
            return {"status": "failed", "error": text.cut_error(str(err)),
                    "directory": text.valid_text(str(folder)), **counts}
        summary = (f"{counts['ingested']} ingested, {counts['skipped']} skipped,"
                   f" {counts['failed']} failed, {text.counted(chunks, 'chunk')}")
        details = _details(counts, chunks, failures)
        if files and counts["failed"] == len(files):
            self.log.error("%s: %s: no file could be read (%s) details=%s",
                           ended("Directory ingestion failed", job_id), _one_line(label),
                           summary, details)
            status = "failed"
        else:
            self.log.info("%s: %s (%s) details=%s", ended("Directory ingestion completed", job_id),
                          _one_line(label), summary, details)
            status = "completed"
        listed = [{"name": f["name"], "reason": text.cut_error(f["reason"], _REASON_BYTES)}
                  for f in failures[:_LISTED_FAILURES]]
        return {"status": status, "directory": text.valid_text(str(folder)), "source": source,
                "files_found": len(files), "chunks": chunks,
                "failures": [f"{f['name']}: {f['reason']}" for f in listed],
                "failed_files": listed, "failed_not_listed": len(failures) - len(listed),
                **counts}

    def _directory_file(self, job_id, path: Path, follow_link: bool, rel: Path, dirname, source,
                        force, real_folder: str, cpp_folder: bool = False) -> Outcome:
        kind = formats.classify(path.name)
        try:
            if kind is None:  # a name we do not know: its content decides
                head = self.read_file(path, follow_link, head=formats.SNIFF_BYTES,
                                      within=real_folder)
                kind = formats.classify(path.name, head)
                if kind is None:
                    return Outcome("skipped", formats.BINARY_REASON if head else "empty file",
                                   not_read=True)
            data = self.read_file(path, follow_link, within=real_folder)
        except NotRegular as err:
            return Outcome("skipped", str(err), not_read=True)
        except IngestError as err:
            return Outcome("failed", str(err))
        except OSError as err:
            return Outcome("failed", f"cannot read file: {err.strerror or err}")
        collection, language = kind
        language = formats.refine_language(path.name, language, data, cpp_folder)
        mirror = self._mirror_path(collection, dirname, rel, owner=text.valid_text(str(path)))
        shown = text.valid_text(str(path))
        try:
            return self.ingest_bytes(job_id, shown, text.valid_text(path.name), data, collection,
                                     language, source, shown, mirror, force)
        except Exception as err:
            self.log.exception("Unexpected ingestion fault for %s", _one_line(str(path)))
            return Outcome("failed", f"internal error: {err}")

    def _walk(self, folder: Path, real_folder: str) -> list[tuple[Path, bool, str]]:
        """Every file below the folder but hidden ones and those in skipped folders, each with
        whether a final link may be followed and, when it is skipped unread, why. The walk
        follows a link to a file inside the folder (never one to a folder: a folder inside is
        walked at its own place, so nothing is read twice and no loop of folders goes on), and
        nothing else. A link that leads outside the folder, to a file or a folder, and a link
        loop are listed as skipped; what is not a regular file is listed too, and skipped with
        its reason when its turn comes."""
        found: list[tuple[Path, bool, str]] = []
        for current, dirs, files in os.walk(folder):
            walked = []
            for name in sorted(d for d in dirs if not d.startswith(".") and d not in _SKIP_DIRS):
                path = Path(current) / name
                if not os.path.islink(path):
                    walked.append(name)
                elif refused := _link_refusal(path, real_folder):
                    found.append((path, False, refused))
            dirs[:] = walked
            for name in sorted(files):
                if name.startswith("."):
                    continue
                path = Path(current) / name
                try:
                    is_link = stat.S_ISLNK(os.lstat(path).st_mode)
                except OSError:
                    is_link = False
                found.append((path, is_link, _link_refusal(path, real_folder) if is_link else ""))
        return found

    # --- mirrored copies ---------------------------------------------------------------

    def _mirror_path(self, collection: str, dirname: str, rel: Path, owner: str = "") -> Path:
        base = self.data_dir / collection
        parts = [_safe_part(p) for p in rel.parts if _safe_part(p)]
        target = base.joinpath(dirname, *parts)
        holder = self.store.mirror_owner(str(target))
        if owner and holder and holder != owner:
            # Another folder of the same name got here first; keep both copies apart.
            suffix = hashlib.sha1(owner.encode()).hexdigest()[:8]
            target = base.joinpath(f"{dirname}-{suffix}", *parts)
        return target

    def _write_mirror(self, target: Path, data: bytes) -> None:
        target.parent.mkdir(parents=True, exist_ok=True)
        temp = target.with_name(f"{MIRROR_TEMP_PREFIX}{target.name}.tmp-{threading.get_ident()}")
        try:
            temp.write_bytes(self.cipher.seal_file(data))
            os.replace(temp, target)
        except BaseException:
            try:
                temp.unlink(missing_ok=True)
            except OSError:
                pass
            raise


def _link_refusal(link: Path, real_folder: str) -> str:
    """Why a link found in a folder is not followed ("" when it may be): it leads outside the
    folder, or it is a loop. A link to nothing is followed, and fails with its reason."""
    try:
        real = os.path.realpath(link, strict=True)
    except OSError as err:
        return "link loop: it never reaches a file" if err.errno == errno.ELOOP else ""
    return "" if _inside(real, real_folder) else str(_outside(real))


def _upload_parts(original_name: str) -> list[str]:
    """The elements of an uploaded name, read as a path inside the upload: no empty, "." or ".."
    element and no drive, so it can only name a place below the mirror folder."""
    parts = [p for p in re.split(r"[\\/]", original_name.strip()) if p not in ("", ".", "..")]
    if parts and re.fullmatch(r"[A-Za-z]:", parts[0]):
        parts = parts[1:]
    return [safe for safe in map(_safe_part, parts) if safe]


MIRROR_TEMP_PREFIX = "."
MIRROR_TEMP = re.compile(r"^\..+\.tmp-\d+$")  # what _write_mirror leaves when cut short


def _details(counts: dict, chunks: int, failures: list[dict]) -> str:
    """The folder job's counts and failed files as one JSON object on one line, for the end
    line. Names and reasons are cut so the line stays within its budget; `failed_not_listed`
    counts the failed files left out."""
    listed: list[dict] = []
    budget = _DETAILS_BYTES
    for failure in failures[:_LISTED_FAILURES]:
        entry = {"name": text.cut_utf8(failure["name"], _REASON_BYTES),
                 "reason": text.cut_error(" ".join(failure["reason"].split()), _REASON_BYTES)}
        size = len(json.dumps(entry))
        if size > budget:
            break
        budget -= size
        listed.append(entry)
    return json.dumps({"ingested": counts["ingested"], "skipped": counts["skipped"],
                       "failed": counts["failed"], "chunks": chunks, "failed_files": listed,
                       "failed_not_listed": len(failures) - len(listed)})


def _folder_is_cpp(folder: Path) -> bool:
    """Whether a lone file's own folder holds C++ sources (its headers are then C++)."""
    try:
        with os.scandir(folder) as entries:
            return formats.folder_is_cpp(entry.name for entry in entries)
    except OSError:
        return False


def _safe_part(name: str) -> str:
    """One path element that cannot climb out of the mirror folder, in valid UTF-8."""
    name = text.valid_text(name or "").strip().replace("\\", "_").replace("/", "_")
    return "" if name in ("", ".", "..") else name
