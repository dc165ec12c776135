"""Ingestion of a mixed folder and single files, and search over both collections."""

from pathlib import Path

import pytest

from conftest import MIXED_DOCS, pb, structured, wait_for


def ingest_dir(backend, folder, **kw):
    return backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), sync=True, **kw))


def search_docs(backend, query, **kw):
    response = backend.call("SearchDocuments", pb.SearchDocumentsRequest(query=query, **kw))
    assert not response.is_error, response.error
    return structured(response)["results"]


def test_mixed_folder_is_ingested_into_two_collections(backend, mixed_dir):
    response = ingest_dir(backend, mixed_dir, job_id="mixed-1")
    assert not response.is_error, response.error
    summary = structured(response)
    # 6 text documents, pdf, docx and two code files are ingested; the binary .txt and the
    # .png are skipped for their content, the hidden file for its name, each with its reason.
    assert summary["files_found"] == 13
    assert (summary["ingested"], summary["skipped"], summary["failed"]) == (10, 3, 0)
    for shown in ("broken.txt (binary content, not a text file)",
                  "image.png (binary content, not a text file)",
                  ".hidden.md (hidden file (its name starts with '.'))"):
        backend.wait_log(f"[job=mixed-1] Not ingested: {shown}")

    listing = structured(backend.call("ListDocuments", pb.ListDocumentsRequest()))
    kinds = {d["file_name"]: (d["file_type"], d["language"]) for d in listing["documents"]}
    assert kinds["tool.py"] == ("code", "python")
    assert kinds["engine.go"] == ("code", "go")
    assert kinds["report.pdf"] == ("document", "pdf")
    assert kinds["guide.md"] == ("document", "markdown")
    assert {d["source"] for d in listing["documents"]} == {"handbook"}
    # Mirrored copies: documents and code apart, under the folder's name.
    assert (backend.root / "data/documents/handbook/guide.md").is_file()
    assert (backend.root / "data/code/handbook/sub/tool.py").is_file()


@pytest.mark.parametrize("word,expected", [
    *[(word, name) for name, (_, word) in MIXED_DOCS.items()],
    ("ferrocandle", "report.pdf"),
    ("lumicrest", "letter.docx"),
    ("Zephyrine", "guide.md"),         # letter case does not matter
    ("configuring", "guide.md"),       # nor the word form (stemming)
])
def test_one_word_query_finds_its_document_with_defaults(backend, mixed_dir, word, expected):
    ingest_dir(backend, mixed_dir)
    results = search_docs(backend, word)  # top_k 0 and threshold 0: the backend's defaults
    assert results and results[0]["file_name"] == expected
    top = results[0]
    assert 0 < top["score"] <= 1
    assert top["source"] == "handbook" and top["file_path"].endswith(expected)
    assert word.lower()[:6] in top["snippet"].lower() and top["text"]


def test_html_markup_and_scripts_are_not_indexed(backend, mixed_dir):
    ingest_dir(backend, mixed_dir)
    assert search_docs(backend, "scriptword") == []
    assert search_docs(backend, "color") == []
    assert "<p>" not in search_docs(backend, "marmalith")[0]["text"]


def test_search_ranking_threshold_top_k_and_filters(backend, tmp_path):
    folder = tmp_path / "kb"
    folder.mkdir()
    for i in range(8):
        (folder / f"doc{i}.md").write_text(f"Alpha topic number {i}.\n" + ("filler words " * i),
                                           encoding="utf-8")
    (folder / "both.md").write_text("alpha and omega together", encoding="utf-8")
    ingest_dir(backend, folder, source="greek")

    assert len(search_docs(backend, "alpha")) == 5                    # top_k 0 means 5
    assert len(search_docs(backend, "alpha", top_k=20)) == 9
    scores = [r["score"] for r in search_docs(backend, "alpha omega", top_k=20)]
    assert scores == sorted(scores, reverse=True) and all(0 <= s <= 1 for s in scores)
    # Holding both words ranks first; a high threshold keeps only such passages.
    assert search_docs(backend, "alpha omega")[0]["file_name"] == "both.md"
    assert [r["file_name"] for r in search_docs(backend, "alpha omega", score_threshold=0.95)] \
        == ["both.md"]
    assert search_docs(backend, "alpha", source="greek")
    assert search_docs(backend, "alpha", source="latin") == []
    assert search_docs(backend, "nothing-like-this") == []


def test_code_search_with_language_filter_and_identifier_words(backend, mixed_dir, tmp_path):
    ingest_dir(backend, mixed_dir)
    extra = tmp_path / "js"
    extra.mkdir()
    (extra / "geo.js").write_text("function calculateDistance(a, b) { return b - a; }\n",
                                  encoding="utf-8")
    ingest_dir(backend, extra)

    def code(query, language=""):
        response = backend.call("SearchCode", pb.SearchCodeRequest(query=query, language=language))
        assert not response.is_error
        return [r["file_name"] for r in structured(response)["results"]]

    assert code("turbine") == ["tool.py"]
    assert code("turbine", language="go") == []
    assert code("Ignite", language="go") == ["engine.go"]
    assert code("Ignite", language="Golang") == ["engine.go"]
    assert code("calculate distance") == ["geo.js"]       # camelCase split into words
    assert code("calculateDistance") == ["geo.js"]
    assert code("zephyrine") == []                        # documents stay out of code search


@pytest.mark.parametrize("method,request_", [
    ("SearchDocuments", pb.SearchDocumentsRequest(query="   ")),
    ("SearchCode", pb.SearchCodeRequest(query="")),
    ("IngestFile", pb.IngestFileRequest(file_path="/no/such/file.md")),
    ("IngestFile", pb.IngestFileRequest(file_path="")),
    ("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(directory_path="/no/such/dir")),
    ("DeleteDocument", pb.DeleteDocumentRequest(file_path="/not/ingested.md")),
    ("DeleteSource", pb.DeleteSourceRequest(source="nobody")),
    ("RestoreBackup", pb.RestoreBackupRequest(backup_path="/no/such/backup")),
])
def test_bad_input_gets_an_error_reply(backend, method, request_):
    response = backend.call(method, request_)
    assert response.is_error and response.error


def test_file_that_is_not_a_folder_and_unsupported_types_are_refused(backend, tmp_path):
    plain = tmp_path / "a.md"
    plain.write_text("x", encoding="utf-8")
    binary = tmp_path / "photo.png"
    binary.write_bytes(b"\x89PNG")
    r = backend.call("IngestDocumentsDirectory",
                     pb.IngestDocumentsDirectoryRequest(directory_path=str(plain)))
    assert r.is_error and "Not a directory" in r.error
    r = backend.call("IngestFile", pb.IngestFileRequest(file_path=str(binary), job_id="j-png"))
    assert r.is_error and "Unsupported file type" in r.error
    # The refusal also ends the tracked job.
    backend.wait_log("Ingestion failed [job=j-png]")


def test_ingest_file_reads_before_answering_and_skips_unchanged(backend, tmp_path):
    upload = tmp_path / "upload-123.md"
    upload.write_text("The orbitrail schedule changed.", encoding="utf-8")
    r = backend.call("IngestFile", pb.IngestFileRequest(
        file_path=str(upload), job_id="up-1", original_name="Schedule.md", source="team"))
    assert not r.is_error, r.error
    upload.unlink()  # as the web console does the moment the call returns
    backend.wait_log("Ingestion completed [job=up-1]")
    hit = search_docs(backend, "orbitrail")[0]
    assert hit["file_name"] == "Schedule.md" and hit["source"] == "team"
    # The stored path is the mirrored copy, since the uploaded one is gone.
    assert hit["file_path"].endswith("data/documents/team/Schedule.md")

    upload.write_text("The orbitrail schedule changed.", encoding="utf-8")
    backend.call("IngestFile", pb.IngestFileRequest(
        file_path=str(upload), job_id="up-2", original_name="Schedule.md", source="team"))
    backend.wait_log("Ingestion skipped [job=up-2]")
    backend.call("IngestFile", pb.IngestFileRequest(
        file_path=str(upload), job_id="up-3", original_name="Schedule.md", source="team",
        force=True))
    backend.wait_log("Ingestion completed [job=up-3]")

    upload.write_text("The orbitrail schedule moved to Tuesday.", encoding="utf-8")
    backend.call("IngestFile", pb.IngestFileRequest(
        file_path=str(upload), job_id="up-4", original_name="Schedule.md", source="team"))
    backend.wait_log("Ingestion completed [job=up-4]")
    # Changed content replaces the document instead of adding a second one.
    results = search_docs(backend, "orbitrail", top_k=10)
    assert len(results) == 1 and "Tuesday" in results[0]["text"]
    assert search_docs(backend, "changed") == []


def test_upload_names_from_a_folder_are_mirrored_under_their_relative_path(backend, tmp_path):
    uploads = {
        "up-a": ("proj/a/README.md", "The cobaltwren nests in folder a."),
        "up-b": ("proj/b/README.md", "The cobaltwren migrates from folder b."),
        "up-c": ("../../escape/../notes.md", "The cobaltwren stays inside."),
        "up-d": ("C:\\Users\\me\\deep\\win.md", "The cobaltwren crossed over."),
    }
    for job_id, (original, text) in uploads.items():
        upload = tmp_path / f"upload-{job_id}.md"
        upload.write_text(text, encoding="utf-8")
        r = backend.call("IngestFile", pb.IngestFileRequest(
            file_path=str(upload), job_id=job_id, original_name=original, source="team"))
        assert not r.is_error, r.error
        backend.wait_log(f"Ingestion completed [job={job_id}]")
    hits = search_docs(backend, "cobaltwren", top_k=10)
    # Same-named files of two subfolders are two documents; nothing lands outside the mirror.
    mirrored = sorted(h["file_path"].split("/data/documents/team/", 1)[1] for h in hits)
    assert mirrored == ["Users/me/deep/win.md", "escape/notes.md", "proj/a/README.md",
                        "proj/b/README.md"]
    assert {h["file_name"] for h in hits} == {"README.md", "notes.md", "win.md"}
    for h in hits:
        assert Path(h["file_path"]).is_file()

    for bad in ("..", "/", " "):
        upload = tmp_path / "upload-bad.md"
        upload.write_text("x", encoding="utf-8")
        r = backend.call("IngestFile", pb.IngestFileRequest(
            file_path=str(upload), job_id="up-bad", original_name=bad))
        assert r.is_error if bad.strip() else not r.is_error, (bad, r.error)


def test_directory_skips_unchanged_files_unless_forced(backend, mixed_dir):
    ingest_dir(backend, mixed_dir)
    again = structured(ingest_dir(backend, mixed_dir))
    assert (again["ingested"], again["skipped"]) == (0, 13)  # 10 unchanged, 3 never read
    forced = structured(ingest_dir(backend, mixed_dir, force=True))
    assert forced["ingested"] == 10


def test_async_directory_ingestion_answers_first(backend, mixed_dir):
    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(mixed_dir), job_id="dir-9"))
    assert not r.is_error and structured(r)["status"] == "accepted"
    backend.wait_log("Directory ingestion completed [job=dir-9]")
    wait_for(lambda: search_docs(backend, "glimmerock"))


def test_long_document_is_chunked_and_every_part_is_found(backend, tmp_path):
    folder = tmp_path / "long"
    folder.mkdir()
    paragraphs = [f"Paragraph {i} talks about topic{i} in some detail. " * 6 for i in range(60)]
    (folder / "book.txt").write_text("\n\n".join(paragraphs), encoding="utf-8")
    ingest_dir(backend, folder)
    doc = structured(backend.call("ListDocuments", pb.ListDocumentsRequest()))["documents"][0]
    assert doc["chunk_count"] > 10
    for i in (0, 29, 59):
        assert f"topic{i}" in search_docs(backend, f"topic{i}")[0]["text"]


def test_query_syntax_characters_are_plain_words(backend, mixed_dir):
    ingest_dir(backend, mixed_dir)
    for query in ('zephyrine" OR *', "NEAR(zephyrine)", "zephyrine AND", "-zephyrine^", "'"):
        response = backend.call("SearchDocuments", pb.SearchDocumentsRequest(query=query))
        assert not response.is_error, (query, response.error)
    assert search_docs(backend, 'zephyrine" OR *')[0]["file_name"] == "guide.md"


def test_a_stored_path_as_query_gives_that_document_first(backend, mixed_dir):
    # The documents page previews a file by searching for its path.
    ingest_dir(backend, mixed_dir)
    path = str(mixed_dir / "notes.txt")
    results = search_docs(backend, path, top_k=1)
    assert [(r["file_path"], r["score"]) for r in results] == [(path, 1.0)]
    assert "quasarflux" in results[0]["text"] and results[0]["file_type"] == "document"


def test_a_stored_code_path_is_found_by_the_document_search(backend, mixed_dir):
    ingest_dir(backend, mixed_dir)
    path = str(mixed_dir / "sub" / "tool.py")
    [hit] = search_docs(backend, path, top_k=1)
    assert (hit["file_path"], hit["file_type"], hit["language"]) == (path, "code", "python")
    assert "spin_turbine" in hit["text"] and hit["source"] == "handbook"
    # The code search finds it by its path as well, but never a document by its path.
    code = backend.call("SearchCode", pb.SearchCodeRequest(query=path, top_k=1))
    assert structured(code)["results"][0]["file_path"] == path
    doc_path = str(mixed_dir / "notes.txt")
    code = structured(backend.call("SearchCode", pb.SearchCodeRequest(query=doc_path)))
    assert all(r["file_path"] != doc_path for r in code["results"])


@pytest.mark.parametrize("query,source", [
    ("{dir}/no-such-file.txt", ""),       # not stored: no hit for that path
    ("{dir}/guide.md", "elsewhere"),      # stored, but outside the asked source
])
def test_a_path_that_names_no_stored_document_gives_no_exact_hit(backend, mixed_dir, query,
                                                                 source):
    ingest_dir(backend, mixed_dir)
    path = query.format(dir=mixed_dir)
    results = search_docs(backend, path, top_k=3, source=source)
    assert all(r["file_path"] != path and r["score"] < 1.0 for r in results)


def test_files_above_the_size_limit_are_refused_and_the_rest_goes_on(backend_factory, tmp_path):
    backend = backend_factory(INGEST_MAX_FILE_SIZE_MB="1")
    folder = tmp_path / "mixed-sizes"
    folder.mkdir()
    (folder / "huge.txt").write_text("bulky " * 200_000, encoding="utf-8")  # 1.2 MB
    (folder / "edge.txt").write_bytes(b"brimstone " + b"x" * (1024 * 1024 - 10))  # exactly 1 MiB
    (folder / "small.md").write_text("The quillfeather notes.", encoding="utf-8")

    r = backend.call("IngestFile", pb.IngestFileRequest(file_path=str(folder / "huge.txt"),
                                                        job_id="big-1"))
    assert r.is_error
    assert "File too large: 1.1 MB, above the limit of 1.0 MB (INGEST_MAX_FILE_SIZE_MB)" in r.error
    assert backend.wait_log("Ingestion failed [job=big-1]")

    summary = structured(ingest_dir(backend, folder))
    assert (summary["ingested"], summary["failed"]) == (2, 1)
    assert summary["failures"] == [
        "huge.txt: File too large: 1.1 MB, above the limit of 1.0 MB (INGEST_MAX_FILE_SIZE_MB)"]
    assert search_docs(backend, "quillfeather") and search_docs(backend, "brimstone")


def test_a_search_whose_caller_goes_away_is_dropped_and_logged(backend_factory, mixed_dir):
    import re
    import time

    import grpc

    backend = backend_factory(VELMO_STANDIN_SEARCH_DELAY_MS="4000")
    ingest_dir(backend, mixed_dir)
    for method, request in (("SearchDocuments", pb.SearchDocumentsRequest(query="zephyrine")),
                            ("SearchCode", pb.SearchCodeRequest(query="turbine"))):
        started = time.monotonic()
        with pytest.raises(grpc.RpcError) as gone:
            backend.call(method, request, timeout=0.3)
        assert gone.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
        collection = "documents" if method == "SearchDocuments" else "code"
        line = backend.wait_log(f"Search in {collection} cancelled by its caller after")
        # Given up when the caller went, not when the slow store would have answered.
        assert int(re.search(r"after (\d+) ms", line).group(1)) < 2000
        assert time.monotonic() - started < 3.5
    # A caller that waits gets its results.
    assert search_docs(backend, "zephyrine")
