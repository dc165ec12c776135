#!/usr/bin/env python3
"""Plain questions against a real manual: git's manual pages (Debian's git-man), rendered to
text and stored the way the backend stores a folder of text files. For each question the
benchmark gives the rank of the page that answers it, under the backend's ranking and under
the ranking it replaced (kept below as the peer), and the search time of both. It also shows
the best score each gives to queries whose main words the manual does not hold.

Usage: /usr/bin/python3 bench/backend/plain_questions.py [--cache DIR] [--repeat N]

The pages are rendered once with man(1) into --cache (default build/bench/git-manual). Without
git's manual pages (scripts/install-deps.sh installs git-man) it says so and exits with 0.
"""

import argparse
import concurrent.futures
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python_service"))

from velmo_backend import ranking, text  # noqa: E402
from velmo_backend.crypto import Cipher  # noqa: E402
from velmo_backend.store import NewDocument, Store, _document_filters, _fts_term  # noqa: E402

PAGES = ["/usr/share/man/man1/git*.1.gz", "/usr/share/man/man5/git*.5.gz",
         "/usr/share/man/man7/git*.7.gz"]

# Questions as a new user asks them, each with the pages that answer it.
QUESTIONS = [
    ("How do I delete a branch on the remote server?", {"git-push"}),
    ("How do I change the author of my last commit?", {"git-commit"}),
    ("How do I see who last changed each line of a file?", {"git-blame", "git-annotate"}),
    ("How do I undo my last commit but keep the changes?", {"git-reset"}),
    ("How do I temporarily save uncommitted changes and clean my working directory?",
     {"git-stash"}),
    ("How do I apply a single commit from another branch to the current branch?",
     {"git-cherry-pick"}),
    ("How do I find which commit introduced a bug?", {"git-bisect"}),
    ("How do I create a tag for a release?", {"git-tag"}),
    ("How do I make git ignore some files?", {"gitignore"}),
    # git mv renames; git log --follow lists a renamed file's history across the rename.
    ("How do I rename a file and keep its history?", {"git-mv", "git-log"}),
]

# Queries whose main words no page holds: a miss should look like one.
MISSES = ["kubernetes deployment configuration", "where is zqxwvyk defined",
          "zqxwvyk Observable"]
TOP = 5


def render(cache: Path) -> list[Path]:
    sources = sorted(p for pattern in PAGES for p in glob.glob(pattern))
    if not sources or not (shutil.which("man") and shutil.which("col")):
        return []
    cache.mkdir(parents=True, exist_ok=True)

    def one(source: str) -> Path:
        name = re.sub(r"\.\d\.gz$", "", os.path.basename(source)) + ".txt"
        target = cache / name
        if not target.exists():
            env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
            man = subprocess.run(["man", "-l", source], env=env, capture_output=True, check=True)
            plain = subprocess.run(["col", "-bx"], input=man.stdout, capture_output=True,
                                   check=True)
            target.write_bytes(plain.stdout)
        return target

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        return list(pool.map(one, sources))


def fill(store: Store, pages: list[Path]) -> int:
    """The pages stored as a folder of text documents is: cut into chunks of 1000."""
    chunks = 0
    for page in pages:
        content = page.read_text(encoding="utf-8", errors="replace")
        pieces = text.chunk_text(content, size=1000)
        chunks += len(pieces)
        store.add_document(store.prepare(NewDocument(
            "documents", str(page), page.name, "git-manual", "text", page.name, len(content),
            str(page), pieces)))
    return chunks


# --- the ranking this one replaced, kept as the peer ----------------------------------------

_OLD_STOPWORDS = text.STOPWORDS - {"each"}


def _old_stem(word: str) -> str:
    for suffix in ("ations", "ation", "ings", "ing", "edly", "ed", "ies", "es", "s", "ly"):
        if word.endswith(suffix) and len(word) - len(suffix) >= 3:
            return word[: -len(suffix)]
    return word


def _old_terms(query: str) -> list[str]:
    tokens = text.words(query)
    kept = [t for t in tokens if t not in _OLD_STOPWORDS and t not in text.FILLER_WORDS] or tokens
    terms: list[str] = []
    for token in kept:
        if token not in terms:
            terms.append(token)
    return terms[:16]


def _old_coverage(body: str, terms: list[str], stems: list[str]) -> float:
    tokens = set(text.words(body))
    tokens.update(text.identifier_parts(body).split())
    token_stems = {_old_stem(t) for t in tokens}
    return sum(1 for t, s in zip(terms, stems) if t in tokens or s in token_stems) / len(terms)


def old_search(store: Store, query: str, top_k: int, threshold: float) -> list[dict]:
    """The documents search as it was: 0.6 x the share of the query's words a passage holds
    + 0.4 x its BM25 relative to the best candidate, counting only words the index holds."""
    conn = store._reader()
    fts = "documents_fts"
    asked = _old_terms(query)
    terms = [t for t in asked if conn.execute(
        f"SELECT 1 FROM {fts} WHERE {fts} MATCH ? LIMIT 1", (_fts_term(t),)).fetchone()]
    if not terms:
        return []
    ceiling = 1.0 if len(terms) == len(asked) else 0.98
    filters, args = _document_filters("", "")
    sql = (f"SELECT rowid, -bm25({fts}) FROM {fts} WHERE {fts} MATCH ?{filters}"
           f" ORDER BY bm25({fts}) LIMIT ?")
    limit = max(30, top_k * 2)
    candidates: dict[int, float] = {}
    complete: set[int] = set()
    for rowid, raw in conn.execute(sql, [" AND ".join(_fts_term(t) for t in terms), *args,
                                         limit]):
        candidates[rowid] = raw
        complete.add(rowid)
    if len(terms) > 1 and len(candidates) < top_k:
        for rowid, raw in conn.execute(sql, [" OR ".join(_fts_term(t) for t in terms), *args,
                                             limit]):
            candidates.setdefault(rowid, raw)
    if not candidates:
        return []
    best = max(candidates.values())
    stems = [_old_stem(t) for t in terms]
    partial = [cid for cid in candidates if cid not in complete]
    bodies = {cid: row["text"] for cid, row in ranking._read(store, conn, partial).items()}
    scored = []
    for cid, raw in candidates.items():
        if cid in complete:
            coverage = 1.0
        elif cid in bodies:
            coverage = _old_coverage(bodies[cid], terms, stems)
        else:
            continue
        relative = raw / best if best > 0 else 1.0
        score = min(ceiling, round(0.6 * coverage + 0.4 * relative, 4))
        if score >= threshold:
            scored.append((score, cid))
    scored.sort(key=lambda entry: (-entry[0], entry[1]))
    scored = scored[:top_k]
    rows = ranking._read(store, conn, [cid for _, cid in scored])
    return [{"file_name": rows[cid]["file_name"], "score": score}
            for score, cid in scored if cid in rows]


def new_search(store: Store, query: str, top_k: int, threshold: float) -> list[dict]:
    return ranking.search(store, "documents", query, top_k, threshold)


# --- measuring ------------------------------------------------------------------------------

def page_rank(results: list[dict], answers: set[str]) -> int:
    """1-based rank of the first result from an answering page; 0 when none is listed."""
    for i, r in enumerate(results, 1):
        if r["file_name"].removesuffix(".txt") in answers:
            return i
    return 0


def timed(search, store, query, repeat: int) -> tuple[list[dict], float]:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        results = search(store, query, 10, 0.0)
        times.append(time.perf_counter() - start)
    return results, statistics.median(times) * 1000


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cache", default=str(REPO / "build" / "bench" / "git-manual"))
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    pages = render(Path(args.cache))
    if not pages:
        print("plain_questions: skipped: git's manual pages (/usr/share/man/man1/git*.1.gz,"
              " Debian's git-man, which scripts/install-deps.sh installs) or the programs that"
              " render them (man, col) are missing")
        return 0
    with tempfile.TemporaryDirectory(prefix="velmo-questions-") as folder:
        store = Store(Path(folder) / "velmo.db", Cipher(os.urandom(32)))
        start = time.perf_counter()
        chunks = fill(store, pages)
        print(f"git manual: {len(pages)} pages, {chunks} passages, stored in"
              f" {time.perf_counter() - start:.1f} s; ranks at threshold 0, top 10 listed")
        rankings = {"old": old_search, "new": new_search}
        found = {name: [0, 0] for name in rankings}  # [rank 1, top 5]
        latency = {name: [] for name in rankings}
        print(f"\n{'old':>4} {'new':>4}  question (answer)")
        for question, answers in QUESTIONS:
            cells = []
            for name, search in rankings.items():
                results, ms = timed(search, store, question, args.repeat)
                latency[name].append(ms)
                rank = page_rank(results, answers)
                found[name][0] += rank == 1
                found[name][1] += 0 < rank <= TOP
                cells.append(f"{rank or '-':>4}")
            print(f"{' '.join(cells)}  {question} ({', '.join(sorted(answers))})")
        print("\nanswering page first / in the top 5, of", len(QUESTIONS))
        for name in rankings:
            first, top = found[name]
            print(f"  {name}: {first} ({first / len(QUESTIONS):.0%}) / {top}"
                  f" ({top / len(QUESTIONS):.0%})")
        print("\nbest score of a miss (default threshold 0.5 keeps a result at or above it)")
        for query in MISSES:
            best = {name: (search(store, query, 5, 0.0) or [{"score": 0.0}])[0]["score"]
                    for name, search in rankings.items()}
            print(f"  old {best['old']:.2f}  new {best['new']:.2f}  {query}")
        print(f"\nsearch time per question, median of {args.repeat} runs, in ms")
        for name in rankings:
            values = sorted(latency[name])
            print(f"  {name}: median {statistics.median(values):.2f},"
                  f" slowest {values[-1]:.2f}, mean {statistics.fmean(values):.2f}")
        store.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
