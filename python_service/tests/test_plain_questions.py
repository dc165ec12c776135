"""What the score threshold means for a plain question, what an explicit 0 means, and the
language filter's accepted values."""

import pytest

from conftest import pb, structured

HANDBOOK = {
    "install.md": "# Installing the server\n\nRun make run as root on Debian 12. The first build"
                  " installs the missing packages, compiles the programs and starts the server on"
                  " port 3235. A later start only rebuilds what changed.\n\nThe backend needs"
                  " Python 3.10 or newer with the venv module. The launcher creates the"
                  " environment the first time it starts and checks that every package imports.\n",
    "backups.md": "# Backups and restores\n\nA backup copies the knowledge base, the mirrored"
                  " source files and the settings into one folder under data/backups. Each backup"
                  " has a manifest with its date, label and size.\n\nRestoring a backup replaces"
                  " the current knowledge base. When the backup was encrypted on another machine,"
                  " give the old encryption key so that the data can be re-encrypted under the"
                  " new one.\n",
    "uploads.md": "# Uploading files\n\nThe Ingest page accepts files chosen in the browser or"
                  " dropped on the drop zone. Each upload may hold up to 2048 MiB; a larger upload"
                  " is refused with a clear message and nothing is kept.\n\nSeveral files uploaded"
                  " together show as one batch. A failed upload keeps its file until it is"
                  " retried from its card.\n",
    "search.md": "# Searching\n\nThe search page sends the query to the document or code index"
                 " and shows ranked passages with their score. Lower the similarity threshold to"
                 " see more passages; raise it to keep only close matches. A code search can be"
                 " narrowed to one programming language.\n",
    "troubleshooting.md": "# Troubleshooting\n\nWhen the status page shows the backend as failed,"
                          " look at the backend log under logs. The health monitor restarts a"
                          " backend that fails several checks in a row. If the port is taken by"
                          " another program, stop that program or choose another port in the"
                          " settings.\n",
    "encryption.md": "# Encryption at rest\n\nStored chunks and mirrored copies are sealed with a"
                     " data key derived from the machine. Set VELMO_ENCRYPTION_KEY to 64"
                     " hexadecimal digits to choose the key yourself.\n",
}

# Plain questions as people type them, each with the file that answers it and whether that file
# holds every word the question asks about (question words and fillers aside). Where it does
# not ("biggest", "computers"), the answer still comes first but scores as the part it holds.
QUESTIONS = [
    ("how do I install the server on debian", "install.md", True),
    ("what happens when my upload is too large", "uploads.md", False),
    ("can I restore a backup from another machine", "backups.md", True),
    ("why does the status page say backend failed", "troubleshooting.md", False),
    ("which python version does the backend need installed", "install.md", False),
    ("how can I see more results in search", "search.md", False),
    ("is my data encrypted when it is stored", "encryption.md", True),
    ("what should I do if the port is taken", "troubleshooting.md", True),
    ("where are backups kept and what do they contain", "backups.md", False),
    ("can i limit code search to one language", "search.md", False),
    ("what is the biggest file i can upload", "uploads.md", False),
    ("how do i pick my own encryption key please", "encryption.md", False),
    ("tell me about the largest permitted upload size please", "uploads.md", False),
    ("would you explain how restoring works across different computers", "backups.md", False),
    ("could someone show me where backups end up being stored", "backups.md", False),
    ("is there any way to make searching return additional passages", "search.md", False),
]


@pytest.fixture
def handbook(backend, tmp_path):
    folder = tmp_path / "handbook"
    folder.mkdir()
    for name, content in HANDBOOK.items():
        (folder / name).write_text(content, encoding="utf-8")
    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), sync=True))
    assert not r.is_error, r.error
    return backend


def search(backend, **fields):
    r = backend.call("SearchDocuments", pb.SearchDocumentsRequest(**fields))
    assert not r.is_error, r.error
    return structured(r)


def test_plain_questions_find_their_answer_first(handbook):
    missed = []
    for question, answer, whole in QUESTIONS:
        results = search(handbook, query=question, score_threshold=0.0)["results"]
        kept = search(handbook, query=question)  # no threshold sent: the default
        assert kept["score_threshold"] == 0.5
        first = results[0] if results else {"file_name": "", "score": 0}
        print(f"{first['score']:.2f} {first['file_name']:20} {question}")
        if first["file_name"] != answer:
            missed.append(question)
        elif whole and answer not in {r["file_name"] for r in kept["results"]}:
            missed.append(f"{question} (below the default threshold)")
    assert missed == []


def test_a_question_the_handbook_does_not_answer_finds_nothing(handbook):
    # No word of it is in the handbook: nothing is close enough to show, at any threshold.
    question = "recipe for chocolate cake with fresh strawberries"
    assert search(handbook, query=question)["results"] == []
    assert search(handbook, query=question, score_threshold=0.0)["results"] == []


def test_a_match_on_part_of_the_words_is_no_perfect_match(handbook):
    # "velmo" is only in encryption.md, "moonbeam" nowhere: the passage holds every word it
    # could hold, yet the question asked for more, and it scores as the part it holds.
    top = search(handbook, query="velmo moonbeam", score_threshold=0.0)["results"][0]
    assert top["file_name"] == "encryption.md" and top["score"] < 0.5
    assert search(handbook, query="velmo")["results"][0]["score"] == 1.0


@pytest.mark.parametrize("fields,used", [
    ({}, 0.5),                             # left out: the default
    ({"score_threshold": 0.0}, 0.0),       # sent as 0 (the console's "Broad"): no cut
    ({"score_threshold": 0.35}, 0.35),
    ({"score_threshold": 1.0}, 1.0),
])
def test_the_threshold_sent_is_the_one_used_and_zero_means_no_cut(handbook, fields, used):
    reply = search(handbook, query="backend port settings", top_k=20, **fields)
    assert reply["score_threshold"] == used
    assert all(r["score"] >= used for r in reply["results"])
    if used == 0.0:
        # Every passage that holds a word of the question (or its stem: "Set" for
        # "settings"), however weakly it matches.
        assert {r["file_name"] for r in reply["results"]} == {
            "install.md", "troubleshooting.md", "backups.md", "encryption.md"}
        assert min(r["score"] for r in reply["results"]) < 0.5


@pytest.mark.parametrize("value", [-0.1, 1.5, float("nan")])
def test_a_threshold_out_of_range_is_refused_with_the_range(handbook, value):
    r = handbook.call("SearchDocuments", pb.SearchDocumentsRequest(query="backup",
                                                                  score_threshold=value))
    assert r.is_error and "score_threshold must be between 0.0 and 1.0" in r.error


@pytest.mark.parametrize("language,error", [
    ("klingon", "Unknown language 'klingon'. Accepted values: "),
    ("Klingon ", "Unknown language 'Klingon'. Accepted values: "),
    ("python", ""),
    ("C++", ""),      # an alias of cpp
    ("golang", ""),   # an alias of go
    ("", ""),         # every language
])
def test_an_unknown_language_names_the_accepted_values(backend, language, error):
    r = backend.call("SearchCode", pb.SearchCodeRequest(query="parse", language=language))
    if not error:
        assert not r.is_error, r.error
        return
    assert r.is_error and r.error.startswith(error)
    accepted = r.error[len(error):].split(" (")[0].split(", ")
    assert {"c", "cpp", "go", "python", "rust", "java", "typescript", "fortran"} <= set(accepted)
    assert accepted == sorted(accepted)
