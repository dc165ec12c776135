"""Collection statistics, sources, the paged document list and deletes."""

import pytest

from conftest import pb, structured


@pytest.fixture
def library(backend, tmp_path):
    """Two sources: 'alpha' with two documents and a code file, 'beta' with one document."""
    a = tmp_path / "alpha"
    a.mkdir()
    (a / "zeta.md").write_text("zeta text " * 300, encoding="utf-8")
    (a / "Apple.txt").write_text("apple text", encoding="utf-8")
    (a / "main.py").write_text("def main():\n    return 1\n", encoding="utf-8")
    b = tmp_path / "beta"
    b.mkdir()
    (b / "middle.md").write_text("middle text", encoding="utf-8")
    for folder in (a, b):
        r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
            directory_path=str(folder), sync=True))
        assert not r.is_error
    return backend


def names(response):
    return [d["file_name"] for d in structured(response)["documents"]]


def test_collection_info_and_sources(library):
    info = structured(library.call("GetDocumentCollectionInfo", pb.EmptyRequest()))
    assert info["total_documents"] == 4 and info["unique_sources"] == 2
    assert info["total_chunks"] >= 5  # the long zeta.md alone makes several
    assert info["collection_size"].split()[-1] in ("B", "KB", "MB")
    assert info["embedding"]["dimensions"] == 0 and "BM25" in info["embedding"]["model"]
    assert info["collections"]["code"]["documents"] == 1

    sources = structured(library.call("ListDocumentSources", pb.ListDocumentSourcesRequest()))
    by_name = {s["source"]: s for s in sources["sources"]}
    assert set(by_name) == {"alpha", "beta"}
    assert by_name["alpha"]["document_count"] == 3 and by_name["beta"]["chunk_count"] == 1
    assert by_name["alpha"]["last_ingested"].endswith("Z")
    page = structured(library.call("ListDocumentSources", pb.ListDocumentSourcesRequest(
        limit=1, offset=1)))
    assert [s["source"] for s in page["sources"]] == ["beta"] and page["total"] == 2
    only = structured(library.call("ListDocumentSources", pb.ListDocumentSourcesRequest(
        name_query="ALP")))
    assert [s["source"] for s in only["sources"]] == ["alpha"]


@pytest.mark.parametrize("request_,expected", [
    (pb.ListDocumentsRequest(), ["Apple.txt", "main.py", "middle.md", "zeta.md"]),
    (pb.ListDocumentsRequest(sort_desc=True), ["zeta.md", "middle.md", "main.py", "Apple.txt"]),
    (pb.ListDocumentsRequest(limit=2, offset=1), ["main.py", "middle.md"]),
    (pb.ListDocumentsRequest(name_query="a"), ["Apple.txt", "main.py", "zeta.md"]),
    (pb.ListDocumentsRequest(name_query="%"), []),          # LIKE wildcards are plain text
    (pb.ListDocumentsRequest(source="beta"), ["middle.md"]),
    (pb.ListDocumentsRequest(file_type="code"), ["main.py"]),
    (pb.ListDocumentsRequest(file_type="document", sort_by="chunks", sort_desc=True),
     ["zeta.md", "middle.md", "Apple.txt"]),
    (pb.ListDocumentsRequest(sort_by="source"), ["Apple.txt", "main.py", "zeta.md", "middle.md"]),
    (pb.ListDocumentsRequest(sort_by="type"), ["main.py", "Apple.txt", "middle.md", "zeta.md"]),
    (pb.ListDocumentsRequest(sort_by="name; DROP TABLE documents"),
     ["Apple.txt", "main.py", "middle.md", "zeta.md"]),   # unknown keys sort by name
])
def test_list_documents_filters_sorts_and_pages(library, request_, expected):
    response = library.call("ListDocuments", request_)
    assert names(response) == expected
    page = structured(response)
    assert page["total_count"] == 4 and page["sources"] == ["alpha", "beta"]


def test_list_documents_counts_filtered_rows_beyond_the_page(library):
    page = structured(library.call("ListDocuments", pb.ListDocumentsRequest(
        source="alpha", limit=1)))
    assert page["filtered_count"] == 3 and len(page["documents"]) == 1
    doc = page["documents"][0]
    assert set(doc) >= {"file_path", "file_name", "source", "file_type", "language", "chunk_count"}


def test_delete_document_removes_it_from_search_and_lists(library):
    doc = next(d for d in structured(library.call("ListDocuments", pb.ListDocumentsRequest(
        name_query="zeta")))["documents"])
    r = library.call("DeleteDocument", pb.DeleteDocumentRequest(file_path=doc["file_path"]))
    assert not r.is_error and structured(r)["chunks_deleted"] == doc["chunk_count"]
    hits = structured(library.call("SearchDocuments", pb.SearchDocumentsRequest(query="zeta")))
    assert hits["results"] == []
    assert "zeta.md" not in names(library.call("ListDocuments", pb.ListDocumentsRequest()))
    again = library.call("DeleteDocument", pb.DeleteDocumentRequest(file_path=doc["file_path"]))
    assert again.is_error and "not found" in again.error
    # The index stays sound after a delete: the other documents are still found.
    assert structured(library.call("SearchDocuments", pb.SearchDocumentsRequest(
        query="apple")))["results"]


@pytest.mark.parametrize("delete_files", [False, True])
def test_delete_source_and_its_mirrored_files(library, delete_files):
    mirror = library.root / "data" / "documents" / "alpha" / "zeta.md"
    code_mirror = library.root / "data" / "code" / "alpha" / "main.py"
    assert mirror.is_file() and code_mirror.is_file()
    r = library.call("DeleteSource", pb.DeleteSourceRequest(source="alpha", delete_files=delete_files))
    assert not r.is_error and structured(r)["documents_deleted"] == 3
    assert names(library.call("ListDocuments", pb.ListDocumentsRequest())) == ["middle.md"]
    assert mirror.exists() is not delete_files and code_mirror.exists() is not delete_files
    assert (library.root / "data" / "documents" / "beta" / "middle.md").is_file()
    search = structured(library.call("SearchCode", pb.SearchCodeRequest(query="main")))
    assert search["results"] == []


def test_supported_formats_name_both_collections(backend):
    formats = structured(backend.call("GetSupportedFormats", pb.EmptyRequest()))
    assert {".pdf", ".docx", ".md", ".html", ".json", ".csv", ".rst", ".txt"} <= set(formats["documents"])
    assert {".py", ".go", ".cpp", ".java", ".rs", ".ts", ".js"} <= set(formats["code"])
    assert not set(formats["documents"]) & set(formats["code"])


def test_names_with_markup_and_wildcards_filter_as_plain_text(backend, tmp_path):
    folder = tmp_path / "odd names"
    folder.mkdir()
    odd = "<b>bold & \"q\" 'x' 100%.md"
    for name in (odd, "100 percent.md", "a_b.md", "axb.md"):
        (folder / name).write_text(f"text of {name}", encoding="utf-8")  # distinct: no dedup
    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), sync=True))
    assert not r.is_error, r.error

    def found(query):
        return names(backend.call("ListDocuments", pb.ListDocumentsRequest(name_query=query)))
    assert found("100%") == [odd]
    assert found("<B>") == [odd]             # letter case does not matter
    assert found("a_b") == ["a_b.md"]        # "_" is no single-character wildcard
    assert found("& \"q\" 'x'") == [odd]
    page = structured(backend.call("ListDocuments", pb.ListDocumentsRequest(
        source="odd names")))
    assert page["filtered_count"] == 4 and page["sources"] == ["odd names"]
