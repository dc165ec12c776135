"""How search scores passages: words no passage holds count as missing, rare words weigh
more, plain questions keep to what they ask, and one document does not fill the list."""

from pathlib import Path

import pytest

from conftest import pb, structured
from velmo_backend import ranking, text
from velmo_backend.crypto import Cipher
from velmo_backend.store import NewDocument, Store

MANUAL = {
    "config.md": "# Configuration\n\nThe configuration file holds the settings of the server."
                 " Each setting has a default; the configuration is read at start.\n",
    "symbols.md": "# Symbols\n\nA symbol is defined where its declaration gives its body. The"
                  " index lists where each name is defined.\n",
    "deploy.md": "# Releases\n\nA release is built from a tagged commit and copied to the"
                 " download folder.\n",
}
CODE = {
    "observable.ts": "export class Observable<T> {\n  constructor(private source: T[]) {}\n"
                     "  subscribe(next: (value: T) => void): void {\n"
                     "    this.source.forEach(next);\n  }\n}\n",
}


@pytest.fixture
def manual(backend, tmp_path):
    folder = tmp_path / "manual"
    folder.mkdir()
    for name, content in {**MANUAL, **CODE}.items():
        (folder / name).write_text(content, encoding="utf-8")
    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), sync=True))
    assert not r.is_error, r.error
    return backend


# The console's default threshold; the tools' default (the backend's, for a threshold left
# out) is higher.
CONSOLE_DEFAULT = 0.4


@pytest.mark.parametrize("rpc,query", [
    ("SearchDocuments", "kubernetes deployment configuration"),  # only "configuration" held
    ("SearchDocuments", "where is zqxwvyk defined"),             # only "defined" held
    ("SearchCode", "zqxwvyk Observable"),                        # a known name and a made-up one
])
def test_a_question_of_words_no_passage_holds_falls_below_the_default_threshold(
        manual, rpc, query):
    request = pb.SearchDocumentsRequest if rpc == "SearchDocuments" else pb.SearchCodeRequest
    left_out = structured(manual.call(rpc, request(query=query)))
    assert left_out["score_threshold"] == ranking.DEFAULT_THRESHOLD
    assert left_out["results"] == []
    # With no cut the passage holding the known word is still found, scored as a partial match.
    everything = structured(manual.call(rpc, request(query=query, score_threshold=0.0)))
    assert everything["results"], query
    assert max(r["score"] for r in everything["results"]) < CONSOLE_DEFAULT


def test_the_known_words_alone_still_find_their_passage(manual):
    for rpc, request, query, name in [
            ("SearchDocuments", pb.SearchDocumentsRequest, "configuration", "config.md"),
            ("SearchDocuments", pb.SearchDocumentsRequest, "where is it defined", "symbols.md"),
            ("SearchCode", pb.SearchCodeRequest, "Observable", "observable.ts")]:
        top = structured(manual.call(rpc, request(query=query)))["results"][0]
        assert top["file_name"] == name and top["score"] >= 0.9, (query, top)


def store_of(tmp_path: Path, documents: dict[str, list[str]]) -> Store:
    """A store holding each named document with the given passages, one chunk each."""
    store = Store(tmp_path / "velmo.db", Cipher(None))
    for name, passages in documents.items():
        store.add_document(store.prepare(NewDocument(
            "documents", f"/docs/{name}", name, "docs", "markdown", name, 1, f"/m/{name}",
            passages)))
    return store


def scores(store: Store, query: str, top_k: int = 20) -> dict[str, float]:
    return {r["file_name"]: r["score"]
            for r in ranking.search(store, "documents", query, top_k, 0.0)}


def test_a_passage_scores_the_share_of_the_question_it_holds(tmp_path):
    # Each word is held by three passages, so the three weigh alike.
    store = store_of(tmp_path, {
        "a.md": ["the harbour at dawn"],
        "ab.md": ["the harbour lantern at dawn"],
        "abc.md": ["the harbour lantern on the tide"],
        "bc.md": ["a lantern for the tide"],
        "c.md": ["the tide turns"],
    })
    got = scores(store, "harbour lantern tide")
    print(got)
    assert got["abc.md"] >= 0.9
    assert 0.4 < got["ab.md"] <= 2 / 3 + 0.001
    assert 0.2 < got["a.md"] <= 1 / 3 + 0.001 and got["c.md"] <= 1 / 3 + 0.001
    kept = ranking.search(store, "documents", "harbour lantern tide", 20,
                          ranking.DEFAULT_THRESHOLD)
    assert "a.md" not in {r["file_name"] for r in kept}


@pytest.mark.parametrize("forms", [
    ("change", "changed", "changes", "changing"),
    ("line", "lines"),
    ("delete", "deleted", "deleting", "deletion"),
    ("commit", "commits", "committed", "committing"),
    ("entry", "entries"),
    ("apply", "applies", "applied"),
    ("branch", "branches"),
    ("configure", "configured", "configuration"),
])
def test_forms_of_a_word_share_one_stem(forms):
    assert len({text.stem(f) for f in forms}) == 1, {f: text.stem(f) for f in forms}


@pytest.mark.parametrize("apart", [
    ("class", "clas"), ("status", "statu"), ("line", "link"), ("use", "us"), ("pass", "pas"),
])
def test_words_that_only_look_alike_keep_their_own_stems(apart):
    assert text.stem(apart[0]) != text.stem(apart[1])


@pytest.mark.parametrize("question,terms", [
    ("How do I see who last changed each line of a file?",
     ["see", "last", "changed", "line", "file"]),
    ("How do I delete a branch on the remote server?", ["delete", "branch", "remote", "server"]),
    ("could you tell me about the lines that changed", ["lines", "changed"]),  # one per stem
    ("how do I", ["how", "do", "i"]),  # nothing but question words: they are all there is
])
def test_a_question_keeps_the_words_that_say_what_is_asked(question, terms):
    assert text.query_terms(question) == terms


# Each case: pages that hold the same number of the question's words, and the one that holds
# those that say most about what is asked.
WEIGHTS = {
    # "fish" is on one page, "shell" on every page; the general page says its two words more
    # often and more briefly.
    "rare words weigh more than common ones": ({
        "fish.md": ["Start-up\n\nThe scripts that fish reads when it starts live in a folder of"
                    " their own under the configuration folder of the user, next to the"
                    " functions, the themes and the completion scripts."],
        "completion.md": ["Shell completion\n\nShell completion: the shell completion"
                          " scripts, a completion for every shell."],
        "install.md": ["Installing\n\nRun the installer from a shell; the shell must be bash."],
        "environment.md": ["Environment\n\nThe shell passes its variables to the server."],
        "prompt.md": ["Prompt\n\nThe prompt shows the shell's current folder."],
    }, "fish shell completion", "fish.md"),
    # "make" is rarer here than "ignore", yet it only carries the question, while "ignore"
    # says what it is about.
    "the verb a question leans on weighs less than its subject": ({
        "ignore.md": ["Ignoring files\n\nList the files git should ignore in one file."],
        "index.md": ["Unchanged files\n\nMake git treat files as unchanged."],
        "diff.md": ["Whitespace\n\nChanges of white space are ignored by default."],
    }, "How do I make git ignore some files?", "ignore.md"),
}


@pytest.mark.parametrize("case", WEIGHTS)
def test_the_words_that_say_what_is_asked_weigh_most(tmp_path, case):
    pages, question, best = WEIGHTS[case]
    got = scores(store_of(tmp_path, pages), question)
    print(got)
    assert max(got, key=got.get) == best


def test_one_document_does_not_fill_the_list(tmp_path):
    # Every passage of the long page matches better than the short page's one passage; the
    # short page still comes among the first.
    store = store_of(tmp_path, {
        "long.md": [f"Harbour lantern at night, part {i}." for i in range(6)],
        "short.md": ["The harbour has one old lantern, and it is lit every night of the year."],
    })
    results = ranking.search(store, "documents", "harbour lantern night", 3, 0.0)
    names = [r["file_name"] for r in results]
    print([(r["file_name"], r["score"]) for r in results])
    assert "short.md" in names[:2]
    assert [r["score"] for r in results] == sorted((r["score"] for r in results), reverse=True)


def test_a_document_named_by_the_question_is_read_though_others_say_its_words_more(tmp_path):
    # Forty notes repeat the words, more often than the page named for them: without its name
    # that page is not among the passages the index ranks best.
    notes = {f"note{i}.md": [f"Note {i}\n\nMinutes of the weekly meeting.",
                             "ignore files, ignore files, ignore the files."] for i in range(40)}
    store = store_of(tmp_path, {**notes, "gitignore.md": [
        "Patterns\n\nEach line of the file holds one pattern; a blank line separates groups,"
        " a hash starts a comment and a slash ends a folder's pattern. Git reads the patterns"
        " of every level and lets the deeper ones override the higher ones. Untracked files"
        " that match a pattern are left alone: git will ignore them."]})
    results = ranking.search(store, "documents", "ignore files", 5, 0.0)
    print([(r["file_name"], r["score"]) for r in results])
    assert "gitignore.md" in [r["file_name"] for r in results]
