"""A file belongs to each source it was ingested under, whatever else holds the same bytes; and
changes that overlap an ingestion (a delete of its source, a second ingestion of the same
folder) end in counts and words that match the store."""

import sqlite3
import threading

from conftest import pb, structured, wait_for
from test_ingest_search import ingest_dir, search_docs
from test_progress_lines import Job, watch

from velmo_backend import ranking, settings
from velmo_backend.crypto import Cipher
from velmo_backend.ingest import Ingestor
from velmo_backend.service import RagService
from velmo_backend.store import Store

SHARED = "The marshwillow grows where the two rivers meet."


def folder_with(path, files: dict):
    path.mkdir(parents=True)
    for name, content in files.items():
        (path / name).write_text(content, encoding="utf-8")
    return path


def sources(backend) -> dict:
    r = backend.call("ListDocumentSources", pb.ListDocumentSourcesRequest())
    return {s["source"]: int(s["document_count"]) for s in structured(r).get("sources", [])}


def test_deleting_one_source_keeps_what_another_holds_of_the_same_file(backend, tmp_path):
    first = folder_with(tmp_path / "a", {"shared.md": SHARED, "only-a.md": "Alpha notes."})
    second = folder_with(tmp_path / "b", {"shared.md": SHARED, "only-b.md": "Beta notes."})
    assert structured(ingest_dir(backend, first, source="first"))["ingested"] == 2
    # The same bytes at another path, and the same path under another source, both belong
    # to the source that ingested them.
    assert structured(ingest_dir(backend, second, source="second"))["ingested"] == 2
    assert structured(ingest_dir(backend, first, source="again"))["ingested"] == 2
    assert sources(backend) == {"first": 2, "second": 2, "again": 2}

    deleted = backend.call("DeleteSource", pb.DeleteSourceRequest(source="first",
                                                                  delete_files=True))
    assert not deleted.is_error, deleted.error
    assert deleted.text == ("Deleted source 'first': 2 documents, 2 chunks, 0 mirrored files"
                            " removed. Nothing of the source remains.")
    assert sources(backend) == {"second": 2, "again": 2}
    for source, path in (("second", second / "shared.md"), ("again", first / "shared.md")):
        hits = search_docs(backend, "marshwillow rivers", source=source)
        assert [(h["file_path"], h["source"]) for h in hits] == [(str(path), source)]
    # The mirrored copies the other sources still name stay on disk.
    docs = structured(backend.call("ListDocuments", pb.ListDocumentsRequest()))["documents"]
    assert len(docs) == 4


def test_a_second_run_lists_every_skipped_file_with_its_reason(backend, tmp_path):
    names = [f"note-{i:02}.md" for i in range(30)]
    folder = folder_with(tmp_path / "notes", {n: f"Note {n} about fennel." for n in names})
    (folder / "image.bin").write_bytes(b"\x00\x01\x02binary")
    ingest_dir(backend, folder)
    again = structured(ingest_dir(backend, folder, job_id="again-1"))
    assert (again["ingested"], again["skipped"], again["skipped_not_listed"]) == (0, 31, 0)
    listed = {f["name"]: f["reason"] for f in again["skipped_files"]}
    assert listed == {"image.bin": "binary content, not a text file",
                      **{n: "unchanged since it was last ingested" for n in names}}
    # The end line that the server's watcher reads carries the same list.
    end = backend.wait_log("Directory ingestion completed [job=again-1]")
    details = end.split(" details=", 1)[1]
    assert details.count('"unchanged since it was last ingested"') == 30


def test_an_old_store_is_migrated_on_open_keeping_its_documents(tmp_path):
    root = tmp_path / "root"
    folder = folder_with(tmp_path / "kept", {"kept.md": "The juniperlark sings."})
    store = Store(root / "data" / "velmo.db", Cipher(None))
    ingestor = Ingestor(root, root / "data", store, Cipher(None))
    ingestor.start_directory(str(folder), "kept", False, True, "")
    ingestor.shutdown()
    store.close()
    # The table as it was when a path could belong to one source only.
    conn = sqlite3.connect(root / "data" / "velmo.db")
    columns = [r[1] for r in conn.execute("PRAGMA table_info(documents)")]
    conn.executescript(f"""
        CREATE TABLE old(id INTEGER PRIMARY KEY, collection TEXT NOT NULL,
          file_path TEXT NOT NULL UNIQUE, file_name TEXT NOT NULL, source TEXT NOT NULL,
          language TEXT NOT NULL, chunk_count INTEGER NOT NULL, content_hash TEXT NOT NULL,
          size_bytes INTEGER NOT NULL, mirror_path TEXT NOT NULL, ingested_at TEXT NOT NULL);
        INSERT INTO old SELECT {','.join(columns)} FROM documents;
        DROP TABLE documents;
        ALTER TABLE old RENAME TO documents;""")
    conn.close()

    store = Store(root / "data" / "velmo.db", Cipher(None))
    try:
        assert store.failure == ""
        hits = ranking.search(store, "documents", "juniperlark", 5, 0.0)
        assert [(h["file_name"], h["source"]) for h in hits] == [("kept.md", "kept")]
        ingestor = Ingestor(root, root / "data", store, Cipher(None))
        result = ingestor.start_directory(str(folder), "other", False, True, "")
        assert result["ingested"] == 1  # the same path now also belongs to a second source
        ingestor.shutdown()
        assert store.sources()[0] == 2
    finally:
        store.close()


def test_a_source_deleted_while_it_is_ingested_stops_the_ingestion_first(tmp_path,
                                                                        monkeypatch):
    root = tmp_path / "root"
    store = Store(root / "data" / "velmo.db", Cipher(None))
    ingestor = Ingestor(root, root / "data", store, Cipher(None))
    service = RagService(settings.load(), store, Cipher(None), ingestor)
    folder = folder_with(tmp_path / "docs", {f"{i}.md": f"Page {i} of the heronwick manual."
                                             for i in range(5)})
    # The ingestion holds before its third file until the delete has told it to stop.
    told, prepared = threading.Event(), []
    real_prepare = store.prepare

    def slow_prepare(doc):
        prepared.append(doc.file_name)
        if len(prepared) == 3:
            told.wait(30)
        return real_prepare(doc)
    monkeypatch.setattr(store, "prepare", slow_prepare)
    ended = {}
    run = ingestor.runs.begin("del-1", "docs")
    ingesting = threading.Thread(target=lambda: ended.update(
        ingestor._directory_job(run, str(folder), folder, "docs", False)))
    ingesting.start()
    assert wait_for(lambda: len(prepared) == 3)
    replies = []
    deleting = threading.Thread(target=lambda: replies.append(
        service.DeleteSource(pb.DeleteSourceRequest(source="docs"), None)))
    deleting.start()
    assert wait_for(lambda: run.stopped)
    told.set()
    ingesting.join(30)
    deleting.join(30)
    try:
        assert not replies[0].is_error, replies[0].error
        assert replies[0].text == ("Deleted source 'docs': 2 documents, 2 chunks. It was being"
                                   " ingested (job del-1): that ingestion was stopped first."
                                   " Nothing of the source remains.")
        assert structured(replies[0])["documents_remaining"] == 0
        assert (ended["status"], ended["ingested"]) == ("failed", 2)
        assert ended["error"] == ("stopped: the source 'docs' was deleted while it was being"
                                  " ingested; nothing of the source remains")
        assert store.documents(source="docs")["filtered_count"] == 0
        assert ranking.search(store, "documents", "heronwick", 5, 0.0) == []
    finally:
        ingestor.shutdown()
        store.close()


def test_two_ingestions_of_one_folder_at_once_give_true_counts(backend, tmp_path):
    files = {f"{i:03}.md": f"Entry {i} of the saltmarsh survey." for i in range(120)}
    folder = folder_with(tmp_path / "survey", files)
    for job_id in ("twin-1", "twin-2"):
        r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
            directory_path=str(folder), job_id=job_id))
        assert not r.is_error, r.error
    for job_id in ("twin-1", "twin-2"):
        backend.wait_log(f"Directory ingestion completed [job={job_id}]", timeout=60)
        job = watch(backend.log_lines(), Job("directory", str(folder), job_id))
        assert job.status == "completed", job.message
    lines = [l for l in backend.log_lines() if "Directory ingestion completed" in l]
    ingested = [int(l.split("(", 1)[1].split(" ingested")[0]) for l in lines]
    skipped = [int(l.split(" ingested, ", 1)[1].split(" skipped")[0]) for l in lines]
    print(f"two runs of one folder: ingested {ingested}, skipped {skipped}")
    assert sum(ingested) == len(files)
    assert [i + s for i, s in zip(ingested, skipped)] == [len(files)] * 2
    assert sources(backend) == {"survey": len(files)}
