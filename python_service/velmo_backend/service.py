"""The RagService methods: each turns its request into store, ingestion or backup work and
answers one ToolResponse. Faults of a request become is_error replies, never RPC errors,
except backup and restore runs that carry a job id (see _backup_failure)."""

import os
import sqlite3
import time
from collections import Counter
from pathlib import Path

import grpc
import velmo_pb2
import velmo_pb2_grpc

from . import backup, definitions, formats, ingest, logs, ranking, symbol_search
from .logs import escape_controls as shown
from .crypto import Cipher, at_rest_text
from .gate import RestoreInProgress
from .ranking import DEFAULT_THRESHOLD
from .settings import Settings
from .names import name_match, spread
from .store import (COLLECTIONS, SYMBOL_ORDER, DiskFull, KeyMismatch, Store, StoreFailed)
from .text import counted, cut_error, human_size, snippet, valid_text

VERSION = "1.0.0"
# Names people use for a language in the code search filter, mapped to ours.
_LANGUAGE_ALIASES = {"c++": "cpp", "cxx": "cpp", "js": "javascript", "ts": "typescript",
                     "py": "python", "golang": "go", "rs": "rust", "f90": "fortran",
                     "c#": "csharp", "sh": "shell", "bash": "shell"}
RANKING = "SQLite FTS5 BM25 full-text ranking (no embedding model)"
DEFAULT_TOP_K, MAX_TOP_K = 5, 100
# How long a source's delete waits for its ingestions to end; past that they are stopped all
# the same (their writes check the stop) and the reply says so.
_STOP_WAIT_SECONDS = 20
# Kinds a class lookup answers: "type" is a Go named type ("type Directive int"), "alias"
# another name for a type ("type A = B", "typedef", "using").
_CLASS_KINDS = ("class", "struct", "interface", "enum", "trait", "record", "union", "type",
                "alias")
_NAMED_ROWS = 200
_TYPES_ANSWERED = 10  # same-named types answered in full by one lookup
_FUNCTIONS_LISTED = 50
# Rows read to choose those listed: every file's first definition comes first, so this many
# reach every language and file even when one language holds most of them.
_FUNCTION_ROWS = 1000
# One function's definitions: the first of every file first, then by file and line.
_FILE_FIRSTS = "ROW_NUMBER() OVER (PARTITION BY s.document_id ORDER BY s.line), d.file_path, s.line"
_FUNCTION_KINDS = ("function", "method", "constructor", "property")
_MEMBER_FILTERS = {
    "method": ("method", "constructor"), "function": ("method", "constructor", "function"),
    "constructor": ("constructor",), "property": ("property", "attribute"),
    "attribute": ("attribute", "property"), "field": ("attribute", "property"),
    "variable": ("attribute",),
}


def reply(text: str = "", structured: dict | None = None, error: str = "") -> velmo_pb2.ToolResponse:
    if error:
        error = _short_error(error)
    response = velmo_pb2.ToolResponse(text=text or error)
    if structured is not None:
        response.structured.update(structured)
    if error:
        response.is_error = True
        response.error = error
    return response


def _short_error(message: str) -> str:
    """The error as sent: cut to its budget, the full text left in the log."""
    short = cut_error(message)
    if short != message:
        logs.get().error("Full text of an error cut for its reply: %s", valid_text(message))
    return short


class _Abort(Exception):
    """Ends the call with an RPC error instead of a reply."""


def _guard(method):
    """Any failure inside a method becomes an is_error reply with a clear text."""
    def wrapped(self, request, context):
        try:
            return _run(method, self, request, context)
        except _Abort as abort:
            context.abort(grpc.StatusCode.FAILED_PRECONDITION, _short_error(str(abort)))
    wrapped.__name__ = method.__name__
    return wrapped


def _run(method, self, request, context):
        try:
            return method(self, request, context)
        except _Abort:
            raise
        except KeyMismatch as err:
            return reply(error=f"Knowledge base unavailable: {err}", structured={"status": "degraded"})
        except (ingest.IngestError, backup.BackupError, RestoreInProgress, StoreFailed, DiskFull,
                ValueError) as err:
            return reply(error=str(err))
        except Exception as err:
            logs.get().exception("%s failed", method.__name__)
            return reply(error=f"{method.__name__} failed: {err}")


class RagService(velmo_pb2_grpc.RagServiceServicer):
    def __init__(self, settings: Settings, store: Store, cipher: Cipher, ingestor: ingest.Ingestor,
                 front_status=None):
        self.settings = settings
        # The TCP port's state and the refused connections per uid, for the server's Status page.
        self.front_status = front_status or (lambda: {})
        self.store = store
        self.cipher = cipher
        self.ingestor = ingestor
        self.log = logs.get()

    def _problem(self) -> str:
        return self.settings.key_error or self.store.key_problem

    # --- health and statistics ---------------------------------------------------------

    @_guard
    def HealthCheck(self, request, context):
        problem = self._problem()
        failure = self.store.failure
        if failure:
            problem = "; ".join(p for p in (failure, problem) if p)
        try:
            stats = self.store.stats()
            docs = sum(stats[c]["documents"] for c in COLLECTIONS)
            chunks = sum(stats[c]["chunks"] for c in COLLECTIONS)
        except sqlite3.DatabaseError:  # a damaged store may not even count
            if not failure:
                raise
            docs = chunks = 0
        structured = {
            "status": "degraded" if problem else "ok", "api_rag": not problem,
            "service": "velmo-backend", "version": VERSION, "documents": docs, "chunks": chunks,
            "encryption_enabled": self.cipher.enabled, "search": RANKING,
            "store": {"status": "failed" if failure else "ok", "error": cut_error(failure)},
            "front": self.front_status(),
        }
        if problem:
            problem = cut_error(problem)
            structured["reason"] = problem
            return reply(f"Velmo backend degraded: {problem}", structured)
        return reply(f"Velmo backend ok: {docs} documents, {chunks} chunks", structured)

    @_guard
    def GetDocumentCollectionInfo(self, request, context):
        stats = self.store.stats()
        docs = sum(stats[c]["documents"] for c in COLLECTIONS)
        chunks = sum(stats[c]["chunks"] for c in COLLECTIONS)
        size = 0
        for suffix in ("", "-wal"):
            try:
                size += os.path.getsize(str(self.settings.db_path) + suffix)
            except OSError:
                pass
        structured = {
            "total_documents": docs, "total_chunks": chunks, "unique_sources": stats["sources"],
            "collection_size": human_size(size), "collection_size_bytes": size,
            "embedding": {"model": RANKING, "dimensions": 0},
            "collections": {c: stats[c] for c in COLLECTIONS},
            "encryption_enabled": self.cipher.enabled,
        }
        lines = ["Knowledge base collections:"]
        for coll in COLLECTIONS:
            lines.append(f"  {coll}: {stats[coll]['documents']} documents, {stats[coll]['chunks']} chunks")
        lines.append(f"Total: {docs} documents, {chunks} chunks, {stats['sources']} sources,"
                     f" {human_size(size)}")
        lines.append(f"Ranking: {RANKING}")
        return reply("\n".join(lines), structured)

    @_guard
    def GetSupportedFormats(self, request, context):
        return reply(*supported_formats(self.settings.max_file_bytes))

    # --- search ------------------------------------------------------------------------

    def _search(self, context, collection, request, source="", language=""):
        query = request.query.strip()
        if not query:
            raise ValueError("query is required")
        top_k = _top_k(request.top_k)
        threshold = _score_threshold(request.score_threshold,
                                     request.HasField("score_threshold"))
        started = time.monotonic()
        if self.settings.search_delay_ms:
            # A slow store: wait, but give up as soon as the caller has gone.
            self.log.info("Search in %s waits %d ms (VELMO_STANDIN_SEARCH_DELAY_MS)", collection,
                          self.settings.search_delay_ms)
            deadline = started + self.settings.search_delay_ms / 1000
            while context.is_active() and time.monotonic() < deadline:
                time.sleep(0.01)
            if gone := self._caller_gone(context, collection, started):
                return gone
        results = ranking.search(self.store, collection, query, top_k, threshold, source, language)
        if "/" in query or "\\" in query:
            exact = self._stored_path_hit(collection, query, source)
            if exact:
                results = [exact] + [r for r in results if not (
                    r["file_path"] == exact["file_path"] and r["chunk_index"] == 0)]
                results = results[:top_k]
        if gone := self._caller_gone(context, collection, started):
            return gone
        # Names are shown escaped: a name's own line breaks or controls cannot pose as lines
        # of this answer.
        lines = [f"Found {len(results)} result(s) for '{shown(query)}' in {collection}:"] \
            if results else [f"No results found for '{shown(query)}' in {collection}."]
        for i, r in enumerate(results, 1):
            lines.append(f"\n{i}. {shown(r['file_name'])} (score {r['score']:.2f}, source"
                         f" {shown(r['source'])}, {r['language']})\n   {shown(r['file_path'])}\n   "
                         + r["snippet"].replace("\n", "\n   "))
        structured = {"query": query, "collection": collection, "top_k": top_k,
                      "score_threshold": threshold, "total": len(results), "results": results}
        return reply("\n".join(lines), structured)

    def _caller_gone(self, context, collection, started):
        """The error reply, logged, when the caller (a closed browser tab, a timed-out client)
        has gone and the results would go nowhere; None while it waits."""
        if context.is_active():
            return None
        self.log.info("Search in %s cancelled by its caller after %d ms", collection,
                      round((time.monotonic() - started) * 1000))
        return reply(error="Search cancelled by its caller")

    def _stored_path_hit(self, collection, path, source):
        """A stored path as the query names its document first. The console previews a file
        this way, so a document search finds code files too (a code search only code)."""
        exact = self.store.first_chunk(path)
        if not exact:
            return None
        doc = exact["doc"]
        if collection == "code" and doc["collection"] != "code":
            return None
        if source and doc["source"] != source:
            return None
        return {"file_name": doc["file_name"], "file_path": doc["file_path"], "score": 1.0,
                "language": doc["language"], "source": doc["source"],
                "collection": doc["collection"], "file_type": doc["file_type"], "chunk_index": 0,
                "snippet": snippet(exact["text"], [], code=doc["collection"] == "code"),
                "text": exact["text"]}

    @_guard
    def SearchDocuments(self, request, context):
        return self._search(context, "documents", request, source=request.source.strip())

    @_guard
    def SearchCode(self, request, context):
        language = request.language.strip().lower()
        language = _LANGUAGE_ALIASES.get(language, language)
        if language and language not in formats.code_languages():
            raise ValueError(f"Unknown language '{request.language.strip()}'. Accepted values: "
                             + ", ".join(sorted(formats.code_languages())) + " (or empty for"
                             " all languages)")
        return self._search(context, "code", request, language=language)

    # --- ingestion ---------------------------------------------------------------------

    @_guard
    def IngestFile(self, request, context):
        self.log.info("Ingest file request: %s", " ".join(request.file_path.split()))
        accepted = self.ingestor.submit_file(request.file_path, request.source, request.force,
                                             request.job_id, request.original_name,
                                             request.in_folder)
        if accepted["status"] == "skipped":
            return reply(f"Skipped '{shown(accepted['file_name'])}': {accepted['reason']}",
                         accepted)
        name = Path(accepted["file_path"]).name
        text = (f"Accepted '{shown(name)}' for ingestion into the {accepted['collection']}"
                f" collection (source '{shown(accepted['source'])}'). It is processed in the"
                " background.")
        return reply(text, accepted)

    @_guard
    def IngestDocumentsDirectory(self, request, context):
        self.log.info("Ingest directory request: %s", " ".join(request.directory_path.split()))
        result = self.ingestor.start_directory(request.directory_path, request.source,
                                               request.force, request.sync, request.job_id)
        if not request.sync:
            return reply(f"Ingestion of folder {shown(result['directory'])} started (source"
                         f" '{shown(result['source'])}'). It runs in the background.", result)
        if result["status"] == "failed":
            return reply(error=f"Ingestion of {shown(result['directory'])} failed: {shown(result.get('error') or (result.get('failures') or ['no file could be read'])[0])}",
                         structured=result)
        text = (f"Ingested folder {shown(result['directory'])}: {result['files_found']} files found,"
                f" {result['ingested']} ingested, {result['skipped']} skipped,"
                f" {result['failed']} failed, {result['chunks']} chunks.")
        if result["failed"]:
            # Some files went in, some did not: not a plain success for the caller either.
            text = "\n".join([text.replace("Ingested folder", "Ingested folder, with failures,"),
                              "Failed files:", *(f"- {shown(f)}" for f in result["failures"])]
                             + ([f"- and {result['failed_not_listed']} more"]
                                if result["failed_not_listed"] else []))
            return reply(structured=result, error=text)
        return reply(text, result)

    # --- listings and deletes ----------------------------------------------------------

    @_guard
    def ListDocumentSources(self, request, context):
        if request.limit < 0:
            raise ValueError(f"limit must be 0 (all) or more; got {request.limit}")
        if request.offset < 0:
            raise ValueError(f"offset must be 0 or more; got {request.offset}")
        self.store.require_key()
        total, sources = self.store.sources(request.name_query.strip(), request.limit,
                                            request.offset)
        if not sources:
            text = "No sources found."
        else:
            text = f"Sources ({total}):\n" + "\n".join(
                f"- Source: {shown(s['source'])} ({s['document_count']} documents, {s['chunk_count']}"
                f" chunks, last ingested {s['last_ingested']})" for s in sources)
        return reply(text, {"sources": sources, "total": total})

    @_guard
    def ListDocuments(self, request, context):
        self.store.require_key()
        page = self.store.documents(request.name_query.strip(), request.source.strip(),
                                    request.file_type.strip(), request.sort_by.strip() or "name",
                                    request.sort_desc, request.limit, request.offset)
        docs = [{k: d[k] for k in ("file_path", "file_name", "source", "file_type", "language",
                                   "chunk_count", "ingested_at", "size_bytes", "collection")}
                for d in page["documents"]]
        page["documents"] = docs
        lines = [f"Documents: {page['filtered_count']} of {page['total_count']} match"]
        lines += [f"- {shown(d['file_name'])} ({d['file_type']}, {shown(d['source'])},"
                  f" {d['chunk_count']} chunks) {shown(d['file_path'])}" for d in docs]
        return reply("\n".join(lines), page)

    @_guard
    def DeleteDocument(self, request, context):
        path = request.file_path.strip()
        if not path:
            raise ValueError("file_path is required")
        with self.store.gate.new_work():
            docs = self.store.delete_document(path)
        if not docs:
            raise ValueError(f"Document not found: {path}")
        doc, chunks = docs[0], sum(d["chunk_count"] for d in docs)
        sources = sorted({d["source"] for d in docs})
        self.log.info("Deleted document %s (%s) from %s", doc["file_path"],
                      counted(chunks, "chunk"), counted(len(sources), "source"))
        text = f"Deleted {shown(doc['file_name'])} ({chunks} chunks)"
        if len(sources) > 1:  # the path was held by several sources: say whose copies went
            text += " from the sources " + ", ".join(f"'{shown(s)}'" for s in sources)
        return reply(text, {"deleted": True, "file_path": doc["file_path"],
                            "chunks_deleted": chunks, "sources": sources})

    @_guard
    def DeleteSource(self, request, context):
        source = request.source.strip()
        if not source:
            raise ValueError("source is required")
        self.store.gate.check_open()
        # Its ingestions under way end first, so that none adds to the source afterwards; they
        # are waited for outside the gate, which a restore may be closing meanwhile.
        stopped = self.ingestor.runs.stop_source(
            source, f"stopped: the source '{valid_text(source)}' was deleted while it was"
            " being ingested; nothing of the source remains")
        still_running = [run for run in stopped if not run.ended.wait(_STOP_WAIT_SECONDS)]
        with self.store.gate.new_work():
            docs = self.store.delete_source(source)
            if not docs and not stopped:
                raise ValueError(f"Source not found: {source}")
            removed = self._remove_mirrors(docs) if request.delete_files else 0
            remaining = self.store.documents(source=source, limit=1)["filtered_count"]
        chunks = sum(d["chunk_count"] for d in docs)
        self.log.info("Deleted source %s: %s, %s, %s removed, %s stopped, %d remaining", source,
                      counted(len(docs), "document"), counted(chunks, "chunk"),
                      counted(removed, "file"), counted(len(stopped), "ingestion"), remaining)
        text = f"Deleted source '{shown(source)}': {len(docs)} documents, {chunks} chunks"
        if request.delete_files:
            text += f", {removed} mirrored files removed"
        if stopped:
            ids = ", ".join(run.job_id or "-" for run in stopped)
            text += (f". It was being ingested (job {ids}): that ingestion was stopped first"
                     + (" and writes nothing more" if still_running else ""))
        text += (". Nothing of the source remains." if not remaining else
                 f". {remaining} documents of the source remain.")
        return reply(text, {"deleted": True, "source": source, "documents_deleted": len(docs),
                            "chunks_deleted": chunks, "files_deleted": removed,
                            "stopped_jobs": [run.job_id for run in stopped],
                            "documents_remaining": remaining})

    def _remove_mirrors(self, docs: list[dict]) -> int:
        removed = 0
        roots = [(self.settings.data_dir / c).resolve() for c in COLLECTIONS]
        for doc in docs:
            if self.store.mirror_held(doc["mirror_path"]):  # another source's copy of the file
                continue
            target = Path(doc["mirror_path"]).resolve()
            root = next((r for r in roots if r in target.parents), None)
            if root is None:  # only our own mirrored copies are ever removed
                continue
            try:
                target.unlink()
                removed += 1
            except FileNotFoundError:
                continue
            parent = target.parent
            while parent != root and parent.is_dir() and not any(parent.iterdir()):
                parent.rmdir()
                parent = parent.parent
        return removed

    # --- API documentation -------------------------------------------------------------

    @staticmethod
    def _short(name: str) -> str:
        return name.replace("::", ".").strip().split(".")[-1]

    def _symbol_view(self, s: dict) -> dict:
        view = {k: s[k] for k in ("name", "kind", "parent", "signature", "file_path", "line",
                                  "language", "doc", "bases", "source", "definition")}
        view["qualified_name"] = f"{s['parent']}.{s['name']}" if s["parent"] else s["name"]
        for key in ("score", "match"):
            if key in s:
                view[key] = s[key]
        return view

    def _types(self, name: str, cache: dict | None = None) -> list[dict]:
        """The type definitions of exactly this name, every language, in SYMBOL_ORDER."""
        if cache is not None and name in cache:
            return cache[name]
        kinds = ",".join("?" * len(_CLASS_KINDS))
        found = self.store.symbol_rows(f"s.name=? AND s.kind IN ({kinds})", [name, *_CLASS_KINDS],
                                       _NAMED_ROWS, order=SYMBOL_ORDER)
        if cache is not None:
            cache[name] = found
        return found

    def _named(self, name: str, parent: str, kinds: tuple, order: str,
               limit: int = _NAMED_ROWS) -> list[dict]:
        """Symbols of these kinds named `name` (and `parent`, when given) in any letter case,
        each with its "match": exact ones first, each group definitions first, then in the
        order given."""
        where, args = _named_where(name, parent, kinds)
        # Exact names are read first, so that a flood of other-case ones never pushes them out.
        rows = self.store.symbol_rows(where, [*args, name], limit, order="s.name != ?, " + order)
        for row in rows:
            row["match"] = name_match(row, (parent, name))
        return sorted(rows, key=lambda r: (r["match"] != "exact", not r["definition"]))

    def _not_found(self, what: str, asked: str, key: str, name: str, kinds: tuple):
        similar = self.store.similar_names(name, kinds)
        text = f"{what} '{asked}' not found in the API index."
        if similar:
            text += " Similar names (partial matches): " + ", ".join(similar) + "."
        return reply(text, {"found": False, key: asked, "similar": similar})

    def _find_class(self, class_name: str) -> tuple[list[dict], object]:
        """The type definitions a class lookup answers (exact name first, then other case),
        or none and the not-found reply."""
        name = self._short(class_name)
        if not name:
            raise ValueError("class_name is required")
        self.store.require_key()
        # Same-named types come in the order code search lists their files.
        classes = self._named(name, "", _CLASS_KINDS, SYMBOL_ORDER)
        if classes:
            return classes, None
        return [], self._not_found("Class", class_name, "class_name", name, _CLASS_KINDS)

    def _members(self, cls: dict, kinds, cache: dict) -> list[dict]:
        """The members of one type definition: those named with its name that belong to it and
        to no other type of that name (definitions.owner)."""
        same_named = self._types(cls["name"], cache)
        rows = cache.get(("members", cls["name"]))
        if rows is None:
            rows = cache[("members", cls["name"])] = self.store.symbol_rows(
                "s.parent=?", [cls["name"]], 1000)
        members, seen = [], set()
        for m in rows:
            if kinds and m["kind"] not in kinds:
                continue
            home = definitions.owner(m, same_named, member=True)
            if home is None or not definitions.same(home, cls):
                continue
            key = (m["kind"], m["name"], m["signature"])
            if key not in seen:
                seen.add(key)
                members.append({k: m[k] for k in ("name", "kind", "signature", "line", "doc",
                                                   "file_path", "definition")})
        return _definitions_first(members)

    @staticmethod
    def _several(types: list[dict], asked: str) -> list[str]:
        """The opening line of an answer about several types of one name, or none."""
        if len(types) < 2:
            return []
        shown = min(len(types), _TYPES_ANSWERED)
        return [f"{len(types)} types match '{asked}'; each is answered on its own"
                + (f" (the first {shown} here)" if shown < len(types) else "") + ":", ""]

    @_guard
    def SearchApiDocs(self, request, context):
        query = request.query.strip()
        if not query:
            raise ValueError("query is required")
        top_k = _top_k(request.top_k)
        found = [self._symbol_view(s) for s in symbol_search.search_symbols(self.store, query, top_k)]
        if not found:
            text = f"No API symbols found for '{query}'."
        else:
            text = f"Found {len(found)} API symbol(s) for '{query}':\n" + "\n".join(
                f"- {s['kind']} {s['qualified_name']}: {s['signature']}  ({s['file_path']}:{s['line']})"
                + _mark(s) + (f"\n    {s['doc'].splitlines()[0]}" if s["doc"] else "")
                for s in found)
        return reply(text, {"query": query, "results": found, "total": len(found),
                            "mode": "keyword", "semantic_requested": request.use_semantic})

    @_guard
    def GetClassInfo(self, request, context):
        classes, not_found = self._find_class(request.class_name)
        if not classes:
            return not_found
        member_type = request.member_type.strip()
        wanted = member_type.lower().rstrip("s") if member_type else ""
        kinds = _MEMBER_FILTERS.get(wanted, (wanted,)) if wanted else None
        cache: dict = {}
        answers = []
        lines = self._several(classes, request.class_name.strip())
        for cls in classes[:_TYPES_ANSWERED]:
            members = self._members(cls, kinds, cache)
            answers.append({"class": self._symbol_view(cls), "members": members})
            if len(answers) > 1:
                lines.append("")
            lines.append(f"{cls['kind']} {cls['name']} ({cls['language']}) —"
                         f" {cls['file_path']}:{cls['line']}" + _mark(cls))
            if cls["bases"]:
                lines.append("Bases: " + ", ".join(cls["bases"]))
            if cls["doc"]:
                lines.append(cls["doc"])
            lines.append(f"Members ({len(members)}" + (f", {member_type}" if wanted else "") + "):")
            lines += [f"- {m['kind']} {m['signature'] or m['name']}  ({_role(m)},"
                      f" {m['file_path']}:{m['line']})" for m in members]
        structured = {"found": True, "class": answers[0]["class"],
                      "members": answers[0]["members"], "member_type": member_type,
                      "definitions": answers, "total_definitions": len(classes)}
        if len(classes) > 1:
            structured["other_definitions"] = [self._symbol_view(c) for c in classes[1:]]
        return reply("\n".join(lines), structured)

    @_guard
    def GetClassHierarchy(self, request, context):
        classes, not_found = self._find_class(request.class_name)
        if not classes:
            return not_found
        cache: dict = {}
        kinds = ",".join("?" * len(_CLASS_KINDS))

        def key(sym):
            return sym["file_path"], sym["line"], sym["name"]

        def place(sym):
            return {"file_path": sym["file_path"], "language": sym["language"],
                    "line": sym["line"]}

        def ancestors(sym, seen, depth):
            out = []
            for base in sym["bases"]:
                target = definitions.owner(sym, self._types(self._short(base), cache),
                                           member=False) if depth <= 10 else None
                if target is not None and key(target) in seen:
                    continue
                node = {"name": base, "known": target is not None,
                        **(place(target) if target else {"file_path": "", "language": "",
                                                          "line": 0}), "bases": []}
                if target is not None:
                    seen.add(key(target))
                    node["bases"] = ancestors(target, seen, depth + 1)
                out.append(node)
            return out

        def descendants(target, seen, depth):
            out = []
            if depth > 10:
                return out
            rows = self.store.symbol_rows(f"s.bases LIKE ? AND s.kind IN ({kinds})",
                                          [f"%{target['name']}%", *_CLASS_KINDS], 500,
                                          order=SYMBOL_ORDER)
            for row in rows:
                if target["name"] not in (self._short(b) for b in row["bases"]):
                    continue
                base = definitions.owner(row, self._types(target["name"], cache), member=False)
                if base is None or not definitions.same(base, target) or key(row) in seen:
                    continue
                seen.add(key(row))
                out.append({"name": row["name"], **place(row),
                            "subclasses": descendants(row, seen, depth + 1)})
            return out

        def flat(nodes, branch):
            names = []
            for node in nodes:
                names.append(node["name"])
                names += flat(node[branch], branch)
            return names

        answers = []
        lines = self._several(classes, request.class_name.strip())
        for cls in classes[:_TYPES_ANSWERED]:
            bases = ancestors(cls, {key(cls)}, 0)
            subclasses = descendants(cls, {key(cls)}, 0)
            answers.append({"class": self._symbol_view(cls), "bases": bases,
                            "subclasses": subclasses, "all_bases": flat(bases, "bases"),
                            "all_subclasses": flat(subclasses, "subclasses")})
            if len(answers) > 1:
                lines.append("")
            lines.append(f"Hierarchy of {cls['kind']} {cls['name']} ({cls['language']},"
                         f" {cls['file_path']}:{cls['line']}){_mark(cls)}:")
            listed = Counter([cls["name"], *answers[-1]["all_bases"],
                              *answers[-1]["all_subclasses"]])
            lines += _tree("Bases", bases, "bases", listed)
            lines += _tree("Subclasses", subclasses, "subclasses", listed)
        return reply("\n".join(lines), {"found": True, **answers[0], "definitions": answers,
                                        "total_definitions": len(classes)})

    @_guard
    def GetFunctionDetails(self, request, context):
        raw = request.function_name.replace("::", ".").strip().rstrip("()").strip()
        if not raw:
            raise ValueError("function_name is required")
        self.store.require_key()
        parent, _, name = raw.rpartition(".")
        parent = self._short(parent) if parent else ""
        total = self.store.symbol_count(*_named_where(name, parent, _FUNCTION_KINDS))
        found = spread(self._named(name, parent, _FUNCTION_KINDS, _FILE_FIRSTS,
                                   _FUNCTION_ROWS))[:_FUNCTIONS_LISTED]
        if not found:
            return self._not_found("Function", request.function_name, "function_name", name,
                                   _FUNCTION_KINDS)
        views = [self._symbol_view(s) for s in found]
        exact = views[0]["match"] == "exact"
        lines = [] if exact else [f"No function or method is named exactly"
                                  f" '{request.function_name.strip()}'; in other case:"]
        if total > len(views):
            lines.insert(0, f"{len(views)} of {total} functions and methods named"
                            f" '{request.function_name.strip()}' (one from each file first,"
                            " languages in turn):")
        for v in views:
            lines.append(f"{v['kind']} {v['qualified_name']} ({v['language']}, {_role(v)}"
                         + ("" if v["match"] == "exact" else f", {v['match']}") + ")\n"
                         f"  Signature: {v['signature']}\n  File: {v['file_path']}:{v['line']}"
                         + (f"\n  Doc: {v['doc']}" if v["doc"] else ""))
        return reply("\n".join(lines), {"found": True, "exact": exact, "function": views[0],
                                        "matches": views, "total": total})

    @_guard
    def ExploreGraphStats(self, request, context):
        self.store.require_key()
        stats = self.store.symbol_stats()
        code = self.store.stats()["code"]
        stats["code_documents"] = code["documents"]
        kinds = ", ".join(f"{k}: {v}" for k, v in sorted(stats["by_kind"].items())) or "none"
        langs = ", ".join(f"{k}: {v}" for k, v in sorted(stats["by_language"].items())) or "none"
        text = (f"API index: {stats['total_symbols']} symbols in {stats['files']} files"
                f" ({code['documents']} code documents).\nBy kind: {kinds}\nBy language: {langs}\n"
                f"Inheritance edges: {stats['inheritance_edges']}")
        return reply(text, stats)

    # --- backups -----------------------------------------------------------------------

    def _backup_failure(self, context, kind: str, job_id: str, err: Exception):
        """The web console follows a backup or restore by its job id and reads only the RPC's
        status, never the reply; a failure it must see therefore ends the call with an error."""
        message = str(err)
        self.log.error("%s failed [job=%s]: %s" if job_id else "%s failed%s: %s", kind,
                       job_id, " ".join(message.split()))
        if job_id:
            raise _Abort(message)
        return reply(error=message)

    @_guard
    def CreateBackup(self, request, context):
        job_id = ingest.clean_job_id(request.job_id)
        folder = Path(request.output_dir.strip()) if request.output_dir.strip() else self.settings.backup_dir
        if not folder.is_absolute():
            folder = self.settings.root / folder
        try:
            entry = backup.create(self.store, self.settings.data_dir, folder, request.label.strip(),
                                  job_id)
        except backup.BackupError as err:
            return self._backup_failure(context, "Backup", job_id, err)
        state = (f"encrypted ({at_rest_text(True)})" if entry["encryption_enabled"]
                 else "not encrypted (no data key set)")
        text = (f"Backup created: {shown(entry['path'])}\nDocuments: {entry['documents']}, chunks:"
                f" {entry['chunks']}, size {entry['size_human']}, {state}")
        return reply(text, {"backup_path": entry["path"], **entry})

    @_guard
    def RestoreBackup(self, request, context):
        job_id = ingest.clean_job_id(request.job_id)
        path_text = request.backup_path.strip()
        try:
            if not path_text:
                raise backup.BackupError("backup_path is required")
            if self.settings.key_error:
                raise backup.BackupError(self.settings.key_error)
            path = Path(path_text)
            if not path.is_absolute():
                path = self.settings.root / path
            result = backup.restore(self.store, self.settings.data_dir, self.cipher, path,
                                    request.old_encryption_key, job_id)
        except backup.BackupError as err:
            return self._backup_failure(context, "Restore", job_id, err)
        text = (f"Restored backup {shown(result['backup_path'])} ({result['origin']}):"
                f" {result['documents']} documents,"
                f" {result['chunks']} chunks" + (" (re-encrypted under the current key)"
                                                  if result["re_encrypted"] else ""))
        return reply(text, result)

    @_guard
    def ListBackups(self, request, context):
        folder = Path(request.backups_dir.strip()) if request.backups_dir.strip() else self.settings.backup_dir
        if not folder.is_absolute():
            folder = self.settings.root / folder
        entries, skipped = backup.scan_backups(folder, self.settings.data_dir)
        if not entries:
            text = f"No backups found in {shown(str(folder))}."
        else:
            text = f"Backups in {shown(str(folder))}:\n" + "\n".join(
                f"- {shown(e['name'])} ({shown(e['timestamp'])}, {e['size_human']},"
                f" {'encrypted' if e['encryption_enabled'] else 'not encrypted'},"
                f" {e['origin']})" + (f" label: {shown(e['label'])}" if e["label"] else "")
                for e in entries)
        if skipped:
            text += ("\nNever restored, as they are not whole or not yours:\n"
                     + "\n".join(f"- {shown(s['name'])}: {shown(s['reason'])}" for s in skipped))
        return reply(text, {"backups": entries, "total": len(entries), "backups_dir": str(folder),
                            "skipped": skipped})


def _top_k(value: int) -> int:
    """The number of results asked for; 0 (the field left out) means the default."""
    if value == 0:
        return DEFAULT_TOP_K
    if not 1 <= value <= MAX_TOP_K:
        raise ValueError(f"top_k must be between 1 and {MAX_TOP_K}, or 0 for the default of"
                         f" {DEFAULT_TOP_K}; got {value}")
    return value


def _score_threshold(value: float, present: bool = True) -> float:
    """The lowest score kept, on the scores' 0.0-1.0 scale. Left out means the default; a
    caller that sends 0 explicitly (the console's "Broad") gets every passage that holds a word
    of the query. Callers that cannot tell 0 from left out send nothing for 0, which keeps the
    default for them."""
    if not present:
        return DEFAULT_THRESHOLD
    if not 0.0 <= value <= 1.0:  # NaN fails this too
        raise ValueError(f"score_threshold must be between 0.0 and 1.0 (left out for the"
                         f" default of {DEFAULT_THRESHOLD}); got {value:g}")
    return value


def _tree(title: str, nodes: list[dict], branch: str, listed: Counter) -> list[str]:
    """A hierarchy's bases or subclasses, one a line, indented by level; a name listed more
    than once in the answer carries its file."""
    if not nodes:
        return [f"{title}: (none)"]
    lines: list[str] = []

    def add(node: dict, level: int) -> None:
        mark = "direct" if level == 1 else f"indirect, level {level}"
        if listed[node["name"]] > 1 and node["file_path"]:
            mark += f", {node['file_path']}"
        lines.append(f"{'  ' * level}- {node['name']} ({mark})")
        for inner in node[branch]:
            add(inner, level + 1)

    for node in nodes:
        add(node, 1)
    return [f"{title} ({len(nodes)} direct, {len(lines)} in all):", *lines]


def _named_where(name: str, parent: str, kinds: tuple) -> tuple[str, list]:
    """The condition on symbols named `name` in any case, of these kinds (and of `parent`)."""
    where = f"s.name=? COLLATE NOCASE AND s.kind IN ({','.join('?' * len(kinds))})"
    args = [name, *kinds]
    if parent:
        where += " AND s.parent=? COLLATE NOCASE"
        args.append(parent)
    return where, args


def _definitions_first(symbols: list[dict]) -> list[dict]:
    """Definitions, then declarations, each kept in file and line order."""
    return sorted(symbols, key=lambda s: not s["definition"])


def _role(symbol: dict) -> str:
    return "definition" if symbol["definition"] else "declaration"


def _mark(symbol: dict) -> str:
    """How a listed name matched the name asked for, when not exactly."""
    match = symbol.get("match", "exact")
    return "" if match == "exact" else f"  [{match} match]"


def supported_formats(max_file_bytes: int) -> tuple[str, dict]:
    """The text and structured reply of GetSupportedFormats: the one list of what is read."""
    docs = sorted(formats.DOCUMENT_FORMATS)
    code = sorted(formats.CODE_LANGUAGES)
    build = sorted(n for n in formats.BUILD_FILES)
    languages = sorted(formats.code_languages())
    max_mb = max_file_bytes // (1024 * 1024)
    text_rule = (f"Files of any other name or extension are read as text documents when their"
                 f" first {formats.SNIFF_BYTES // 1024} KiB are UTF-8 text without NUL bytes;"
                 " binary files are refused.")
    limits = (f"Limits: {max_mb} MB per file (INGEST_MAX_FILE_SIZE_MB), also for what a DOCX or"
              " PDF unpacks to; only regular files are read (pipes, sockets and devices are"
              " skipped).")
    text = ("Supported formats.\nDocuments: " + ", ".join(docs) + "\nCode: " + ", ".join(code)
            + "\nBuild files (code, by name): " + ", ".join(build) + "\n" + text_rule + "\n"
            + limits + "\nCode files go to the code collection; everything else to the documents"
              " collection.")
    return text, {"documents": docs, "code": code, "build_files": build,
                  "code_languages": languages, "formats": docs + code,
                  "text_detection": {"sniff_bytes": formats.SNIFF_BYTES,
                                     "rule": text_rule},
                  "max_file_size_mb": max_mb, "max_unpacked_size_mb": max_mb}
