"""Ingestion: files and folders are read, mirrored under data/<collection>/<dirname>/, cut
into chunks and stored. Requests are answered once the work is accepted; the work runs on a
small pool. Progress is told only in log lines: a job that carries an id ends with exactly one
"[job=<id>]" completed, skipped or failed line."""

import errno
import hashlib
import json
import os
import re
import secrets
import stat
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from . import formats, logs, symbols, text
from .crypto import Cipher
from .runs import Run, RunCut, Runs
from .settings import DEFAULT_MAX_FILE_MB
from .store import DiskFull, NewDocument, Store, StoreFailed, disk_full, disk_full_error

_CODE_CHUNK = 1500
_DOC_CHUNK = 1000


class IngestError(Exception):
    """A request we refuse before any background work starts."""


class NotRegular(IngestError):
    """A path that names no regular file: nothing is read from it."""


_KINDS = {stat.S_IFIFO: "named pipe", stat.S_IFSOCK: "socket", stat.S_IFCHR: "character device",
          stat.S_IFBLK: "block device", stat.S_IFDIR: "folder", stat.S_IFLNK: "symbolic link"}
# A folder reply names this many failed and as many skipped files (as the server's job lists
# do); its last log line as many as fit in its budget, which a log reader takes as one line.
_LISTED_FAILURES = 500
_REASON_BYTES = 300
_DETAILS_BYTES = 128 * 1024


class LeadsOutside(NotRegular):
    """A file of a folder being ingested that is really somewhere outside that folder."""


def _outside(real: str) -> LeadsOutside:
    return LeadsOutside(f"link leads outside the folder: {text.valid_text(real)}")


def _inside(real: str, folder: str) -> bool:
    return real == folder or real.startswith(folder.rstrip(os.sep) + os.sep)


def _not_regular(mode: int) -> NotRegular:
    return NotRegular(f"not a regular file ({_KINDS.get(stat.S_IFMT(mode), 'special file')})")


@dataclass
class Found:
    """An entry of a folder's walk: a file to read, or something passed over unread."""
    path: Path
    follow_link: bool = False  # a final link may be followed
    refused: str = ""  # why it is passed over unread ("" when it is read)
    files: int = 1  # the files it stands for: a folder passed over counts every file below it
    folder: bool = False  # a folder passed over as a whole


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
        self.runs = Runs(store)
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
                    original_name: str, in_folder: bool = False) -> dict:
        """Read the file now (an uploaded copy is deleted once we answer), work later. A file
        of a folder (in_folder) that the folder rules pass over, or that is not of a kind we
        read, is skipped with its reason, as the folder's walk does; a file asked for alone is
        refused instead."""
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
            if in_folder and (refused := formats.folder_path_refusal(
                    parts if original_name.strip() else ["", name])):
                return self._skipped_unread(job_id, name, refused)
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
            if kind is None and in_folder:
                # The walk's words for the same file.
                return self._skipped_unread(job_id, name,
                                            formats.BINARY_REASON if data else "empty file")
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
        run = self.runs.begin(job_id, source)
        self._pool.submit(self._file_job, run, file_path, name, data, collection, language,
                          source, identity, mirror, force, in_folder)
        return {"job_id": job_id, "file_path": identity, "collection": collection,
                "source": source, "status": "accepted"}

    def _skipped_unread(self, job_id: str, name: str, reason: str) -> dict:
        """The answer for a file of a folder that is passed over: its job ends skipped now."""
        self.log.info("%s: %s (%s)", ended("Ingestion skipped", job_id), _one_line(name),
                      _one_line(reason))
        return {"job_id": job_id, "file_name": text.valid_text(name), "status": "skipped",
                "reason": text.valid_text(reason)}

    def _file_job(self, run: Run, label, name, data, collection, language, source, identity,
                  mirror, force, in_folder=False) -> None:
        job_id = run.job_id
        try:
            self.runs.check(run)
            outcome = self.ingest_bytes(job_id, label, name, data, collection, language, source,
                                        identity, mirror, force, in_folder, run)
        except (DiskFull, RunCut) as err:
            outcome = Outcome("failed", str(err))
        except Exception as err:  # keep the job's end line even on a fault of ours
            self.log.exception("Unexpected ingestion fault for %s", _one_line(label))
            outcome = Outcome("failed", f"internal error: {err}")
        finally:
            self.runs.end(run)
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
                     mirror: Path, force, in_folder: bool = False,
                     run: Run | None = None) -> Outcome:
        """The pipeline for one file's bytes; progress lines carry the job tag first, so no
        path or name in them can be read as another job's end. In a folder, bytes that are
        not text are skipped, not failed. The file belongs to its source whatever else holds
        the same bytes. RunCut when the run must end before its write."""
        with self.runs.claim(run, source, identity) as waited:
            return self._ingest_claimed(job_id, label, name, data, collection, language, source,
                                        identity, mirror, force, in_folder, run, waited)

    def _ingest_claimed(self, job_id, label, name, data, collection, language, source, identity,
                        mirror: Path, force, in_folder, run, waited) -> Outcome:
        t = tag(job_id)
        start = time.perf_counter()
        self.log.info("%sProcessing document: %s", t, _one_line(label))
        digest = hashlib.sha256(data).hexdigest()
        if not force:
            known = self.store.find_document(identity, source)
            if known and known["content_hash"] == digest and known["language"] == language:
                return Outcome("skipped", f"unchanged: ingested just now by {waited}" if waited
                               else "unchanged since it was last ingested")
        try:
            content = formats.extract_text(name, data, self.max_file_bytes)
        except formats.NotText as err:
            if in_folder:
                return Outcome("skipped", str(err), not_read=True)
            return Outcome("failed", f"cannot read {name}: {err}")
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
        try:
            with self.store.gate.working():
                self.runs.check(run)  # no restore swaps the store while inside working()
                new_copy = not mirror.exists()
                self._write_mirror(mirror, data)
                try:
                    self.store.add_document(prepared, lambda: self.runs.check(run))
                except BaseException:
                    if new_copy:  # a copy no stored document names is not kept
                        mirror.unlink(missing_ok=True)
                    raise
        except StoreFailed as err:  # a damaged store, or a stop that rolled the write back
            return Outcome("failed", str(err))
        if run is not None:
            run.stored += 1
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
        run = self.runs.begin(job_id, source)
        if sync:
            return self._directory_job(run, directory_path, folder, source, force)
        self._pool.submit(self._directory_job, run, directory_path, folder, source, force)
        return {"job_id": job_id, "directory": str(folder), "source": source,
                "status": "accepted"}

    def _directory_job(self, run: Run, label, folder: Path, source, force) -> dict:
        try:
            return self._walk_and_ingest(run, label, folder, source, force)
        finally:
            self.runs.end(run)

    def _walk_and_ingest(self, run: Run, label, folder: Path, source, force) -> dict:
        job_id = run.job_id
        t = tag(job_id)
        counts = {"ingested": 0, "skipped": 0, "failed": 0}
        chunks = 0
        failures: list[dict] = []  # {"name", "reason"}, reasons in full
        skips: list[dict] = []  # the same for every file skipped
        cut = ""  # why the run ended before its last file
        try:
            real_folder = os.path.realpath(folder)
            entries = self._walk(folder, real_folder)
            total = sum(entry.files for entry in entries)
            self.log.info("%sFound %d files to ingest", t, total)
            dirname = _safe_part(folder.name) or "root"
            cpp_folder = formats.folder_is_cpp(
                entry.path.name for entry in entries if not entry.refused)
            number = 0
            for entry in entries:
                if self.stopping.is_set():
                    raise RuntimeError("the service is shutting down")
                try:
                    self.runs.check(run)
                except RunCut as err:
                    cut = str(err)
                    break
                path = entry.path
                rel = path.relative_to(folder)
                shown = _one_line(str(rel))
                number += entry.files
                if entry.folder:  # passed over as a whole, with the files it holds
                    shown += f"/ ({text.counted(entry.files, 'file')})"
                self.log.info("%sFile %d/%d - %s", t, number, total, shown)
                if entry.refused:
                    outcome = Outcome("skipped", entry.refused, not_read=True)
                else:
                    try:
                        outcome = self._directory_file(run, path, entry.follow_link, rel,
                                                       dirname, source, force, real_folder,
                                                       cpp_folder)
                    except RunCut as err:
                        cut = str(err)
                        break
                counts[outcome.status] += entry.files
                chunks += outcome.chunks
                if outcome.status == "failed":
                    failures.append({"name": text.valid_text(str(rel)), "reason": outcome.detail})
                    self.log.warning("%sCould not ingest %s: %s", t, _one_line(str(path)),
                                     _one_line(outcome.detail))
                elif outcome.status == "ingested":
                    self.log.info("%sStored %s: %s", t, shown, outcome.detail)
                else:
                    skips.append({"name": text.valid_text(str(rel))
                                  + ("/" if entry.folder else ""), "reason": outcome.detail})
                    self.log.info("%s%s: %s (%s)", t, "Not ingested" if outcome.not_read else
                                  "Unchanged, not re-read", shown, _one_line(outcome.detail))
        except Exception as err:
            self.log.error("%s: %s: %s", ended("Directory ingestion failed", job_id),
                           _one_line(label), _one_line(err))
            return {"status": "failed", "error": text.cut_error(str(err)),
                    "directory": text.valid_text(str(folder)), **counts}
        summary = (f"{counts['ingested']} ingested, {counts['skipped']} skipped,"
                   f" {counts['failed']} failed, {text.counted(chunks, 'chunk')}")
        details = _details(counts, chunks, failures, skips)
        if cut:
            self.log.error("%s: %s: %s (%s) details=%s",
                           ended("Directory ingestion failed", job_id), _one_line(label),
                           _one_line(cut), summary, details)
            status = "failed"
        elif total and counts["failed"] == total:
            full = any(f["reason"].startswith("disk full") for f in failures)
            self.log.error("%s: %s: %s (%s) details=%s",
                           ended("Directory ingestion failed", job_id), _one_line(label),
                           "disk full, nothing could be stored" if full else
                           "no file could be read", summary, details)
            status = "failed"
        else:
            self.log.info("%s: %s (%s) details=%s", ended("Directory ingestion completed", job_id),
                          _one_line(label), summary, details)
            status = "completed"
        listed = [{"name": f["name"], "reason": text.cut_error(f["reason"], _REASON_BYTES)}
                  for f in failures[:_LISTED_FAILURES]]
        skipped = [{"name": f["name"], "reason": text.cut_error(f["reason"], _REASON_BYTES)}
                   for f in skips[:_LISTED_FAILURES]]
        return {"status": status, **({"error": text.cut_error(cut)} if cut else {}),
                "directory": text.valid_text(str(folder)), "source": source,
                "files_found": total, "chunks": chunks,
                "failures": [f"{f['name']}: {f['reason']}" for f in listed],
                "failed_files": listed, "failed_not_listed": len(failures) - len(listed),
                "skipped_files": skipped, "skipped_not_listed": len(skips) - len(skipped),
                **counts}

    def _directory_file(self, run: Run, path: Path, follow_link: bool, rel: Path, dirname,
                        source, force, real_folder: str, cpp_folder: bool = False) -> Outcome:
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
            return self.ingest_bytes(run.job_id, shown, text.valid_text(path.name), data,
                                     collection, language, source, shown, mirror, force,
                                     in_folder=True, run=run)
        except DiskFull as err:
            return Outcome("failed", str(err))
        except RunCut:
            raise
        except Exception as err:
            self.log.exception("Unexpected ingestion fault for %s", _one_line(str(path)))
            return Outcome("failed", f"internal error: {err}")

    def _walk(self, folder: Path, real_folder: str) -> list[Found]:
        """Every file below the folder, in walk order (a folder's files, then its folders', by
        name). Passed over with their reason, each as one entry: hidden files and folders,
        skipped folders and folders too deep (formats.folder_entry_refusal; such a folder
        stands for every file below it), links that lead outside the folder and link loops.
        The walk follows a link to a file inside the folder (never one to a folder: a folder
        inside is walked at its own place, so nothing is read twice and no loop of folders goes
        on). What is not a regular file is listed too, and skipped with its reason when its
        turn comes. The walk keeps its own list of folders to visit, so no depth of folders
        can exhaust the interpreter's stack."""
        found: list[Found] = []
        pending: list[tuple[Path, int]] = [(folder, 0)]
        while pending:
            current, depth = pending.pop()
            try:
                with os.scandir(current) as listing:
                    names = sorted((entry.name, entry) for entry in listing)
            except OSError:  # a folder that cannot be listed is passed over, as before
                continue
            files, folders = [], []
            for name, entry in names:
                path = current / name
                try:
                    is_dir = entry.is_dir()
                except OSError:
                    is_dir = False
                (folders if is_dir else files).append((name, entry, path))
            below: list[Path] = []
            for name, entry, path in folders:
                if entry.is_symlink():
                    if refused := _link_refusal(path, real_folder):
                        found.append(Found(path, refused=refused))
                elif refused := formats.folder_entry_refusal(name, True, depth + 1):
                    if held := _count_files(path):  # an empty folder holds nothing to count
                        found.append(Found(path, refused=refused, files=held, folder=True))
                else:
                    below.append(path)
            for name, entry, path in files:
                if refused := formats.folder_entry_refusal(name, False, depth + 1):
                    found.append(Found(path, refused=refused))
                    continue
                is_link = entry.is_symlink()
                found.append(Found(path, is_link,
                                   _link_refusal(path, real_folder) if is_link else ""))
            pending.extend((path, depth + 1) for path in reversed(below))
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
        # A short name of its own: one made from the target's would not fit beside a name
        # near the 255-byte limit.
        temp = target.with_name(f"{MIRROR_TEMP_PREFIX}{secrets.token_hex(8)}.tmp")
        try:
            target.parent.mkdir(parents=True, exist_ok=True)
            temp.write_bytes(self.cipher.seal_file(data))
            os.replace(temp, target)
        except BaseException as err:
            try:
                temp.unlink(missing_ok=True)
            except OSError:
                pass
            if disk_full(err):
                raise disk_full_error(self.data_dir, err) from err
            raise


def _count_files(folder: Path) -> int:
    """The entries below a folder that are not folders (links not followed), at any depth."""
    count, pending = 0, [folder]
    while pending:
        try:
            with os.scandir(pending.pop()) as listing:
                for entry in listing:
                    try:
                        if entry.is_dir(follow_symlinks=False):
                            pending.append(Path(entry.path))
                            continue
                    except OSError:
                        pass
                    count += 1
        except OSError:
            continue
    return count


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


MIRROR_TEMP_PREFIX = ".velmo-"
# What _write_mirror leaves when cut short, and the form earlier versions left.
MIRROR_TEMP = re.compile(r"^(\.velmo-[0-9a-f]{16}\.tmp|\..+\.tmp-\d+)$")


def _details(counts: dict, chunks: int, failures: list[dict],
             skips: list[dict] = ()) -> str:
    """The folder job's counts, failed files and skipped files (a folder passed over as a whole
    is one entry, its name ending in "/") as one JSON object on one line, for the end line.
    Names and reasons are cut so the line stays within its budget, failed files first;
    `failed_not_listed` and `skipped_not_listed` count the entries left out."""
    budget = _DETAILS_BYTES

    def listing(entries: list[dict]) -> list[dict]:
        nonlocal budget
        listed: list[dict] = []
        for entry in entries[:_LISTED_FAILURES]:
            cut = {"name": text.cut_utf8(entry["name"], _REASON_BYTES),
                   "reason": text.cut_error(" ".join(entry["reason"].split()), _REASON_BYTES)}
            size = len(json.dumps(cut))
            if size > budget:
                break
            budget -= size
            listed.append(cut)
        return listed

    failed = listing(failures)
    skipped = listing(list(skips))
    return json.dumps({"ingested": counts["ingested"], "skipped": counts["skipped"],
                       "failed": counts["failed"], "chunks": chunks, "failed_files": failed,
                       "failed_not_listed": len(failures) - len(failed),
                       "skipped_files": skipped,
                       "skipped_not_listed": len(skips) - len(skipped)})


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
