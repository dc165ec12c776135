"""Ranking of the full-text search: which stored passages answer a query, and how well, on a
0..1 scale that callers cut with a threshold.

Candidates are the passages the index ranks best by BM25 holding any word of the query, the
best holding every word, and the best of the documents whose file name holds the query's
weightiest words. Each candidate is read and scored:

    score = coverage x (0.4 + 0.6 x quality / the best candidate's quality)

- coverage: the share of the query's words the passage holds, each weighted by its rarity in
  the collection (IDF), so a passage holding a third of what was asked scores at most a third.
  Every word asked counts, also one no passage holds. The words of the document's file name
  and lead (its first lines) count as held.
- quality: 0.1 x BM25 (relative to the best candidate's) + 0.2 x how close together the held
  words stand + 0.3 x the share of the query the file name and lead hold + 0.4 x how much the
  document is about the query.

Each further passage of a document already listed is lowered by 0.85 for each one before it,
so the first results come from several documents. Words a question wraps around what it asks
are not counted, and the verbs it leans on weigh less (text.query_terms, text.LIGHT_WORDS).
A code query that names a known symbol lifts the chunk defining it (_symbol_chunks). Reads run
on the calling thread's own connection of the store."""

import bisect
import json
import math
import re
from dataclasses import dataclass, field

from . import text as textmod
from .crypto import CryptoError
from .names import like
from .schema import TOKENIZE as _TOKENIZE
from .store import _FTS, _document_filters, _fts_term

# The default the search tools' descriptions give.
DEFAULT_THRESHOLD = 0.5
# Passages read and rescored per search, from each of the two candidate queries (at least),
# and from the documents whose file names hold the query's words.
_CANDIDATES = 30
_NAMED_DOCUMENTS, _NAMED_PASSAGES = 10, 3
# The score's parts, as the header says.
_QUALITY_SHARE = 0.6
_BM25, _CLOSENESS, _LEAD = 0.1, 0.2, 0.3  # the rest of quality: how much the document is about
_LIGHT = 0.3  # the weight of a verb a question leans on, against its rarity's
_REPEAT = 0.85
_LEAD_CHARS = 300
_WORD_CHARS = 6  # an average word with its space, to count a stretch of text in words
# A word held by more passages than both of these (a count, a share of all) is left out of
# how much a document is about the query: listing them would cost more than the word tells
# (it still counts for coverage).
_LISTED_ROWS, _LISTED_SHARE = 1000, 0.25
# A code query that names a known symbol: the chunk defining it first, then one declaring
# it, then the rest (their text scores kept below both).
_DEFINES, _DECLARES, _OTHERS_CAP = 1.0, 0.99, 0.98
_SYMBOL_ROWS = 64
_SYMBOL_DOCUMENTS = 12
_NAME = re.compile(r"[A-Za-z_]\w*+")
_QUALIFIED = re.compile(r"([A-Za-z_]\w*+)(?:::|\.)(?=([A-Za-z_]\w*+))")
_UNNAMED = 3  # the rank of chunks that only use a name


@dataclass
class _Query:
    """A query's words as the ranking sees them, each with its stem, how many passages of
    the collection hold it and its weight."""
    terms: list[str]
    frequencies: list[int]
    rows: int  # passages in the collection
    stems: list[str] = field(init=False)
    weights: list[float] = field(init=False)

    def __post_init__(self):
        self.stems = [textmod.stem(t) for t in self.terms]
        self.weights = [_idf(self.rows, df) * (_LIGHT if t in textmod.LIGHT_WORDS else 1.0)
                        for t, df in zip(self.terms, self.frequencies)]

    def share(self, held: list[bool]) -> float:
        """The weighted share of the words marked held."""
        return sum(w for w, h in zip(self.weights, held) if h) / sum(self.weights)

    def telling(self) -> list[tuple[str, float]]:
        """(word, weight) of the words some passages hold, but not so many that listing
        them would cost more than they tell."""
        most = max(_LISTED_ROWS, self.rows * _LISTED_SHARE)
        return [(t, w) for t, df, w in zip(self.terms, self.frequencies, self.weights)
                if 0 < df <= most]


def search(store, collection: str, query: str, top_k: int, threshold: float,
           source: str = "", language: str = "") -> list[dict]:
    """Best chunks for a query, best first, each scored as the module header says; only
    those scoring at least `threshold`, at most `top_k`."""
    store.require_key()
    conn = store._reader()
    terms = textmod.query_terms(query)
    if not terms:
        return []
    q = _Query(terms, _frequencies(conn, collection, terms), _passages(conn, collection))
    candidates = _candidates(conn, collection, q, source, language, top_k)
    if not candidates:
        return []
    read = _read(store, conn, list(candidates))
    # A chunk that defines a name the query gives is lifted only when it can hold every
    # word of the query.
    named = _symbol_chunks(store, conn, query, terms, source, language) \
        if collection == "code" and all(q.frequencies) else {}
    scored = [(score, _UNNAMED, cid)
              for score, cid in _scored(store, conn, collection, q, candidates, read, named)]
    if named:
        scored = [(min(score, _OTHERS_CAP), rank, cid) for score, rank, cid in scored]
    scored += [(_DEFINES if defines else _DECLARES, rank, cid)
               for cid, (defines, rank) in named.items()]
    scored = sorted((entry for entry in scored if entry[0] >= threshold),
                    key=lambda entry: (-entry[0], entry[1], entry[2]))[:top_k]
    read.update(_read(store, conn, [cid for _, _, cid in scored if cid not in read]))
    results = []
    for score, _, cid in scored:
        row = read.get(cid)
        if row is None:  # deleted since the index answered
            continue
        code = row["collection"] == "code"
        results.append({
            "file_name": row["file_name"], "file_path": row["file_path"], "score": score,
            "language": row["language"], "source": row["source"],
            "collection": row["collection"], "file_type": "code" if code else "document",
            "chunk_index": row["ordinal"], "text": row["text"],
            "snippet": textmod.snippet(row["text"], terms, code=code),
        })
    return results


def _candidates(conn, collection: str, q: _Query, source: str, language: str, top_k: int
                ) -> dict[int, float]:
    """The passages worth scoring, each with its BM25: the best holding every word; unless
    there are enough of those, the best holding any word; and the best of the documents whose
    file names hold the query's weightiest words ("ignore" in "gitignore"), which a long
    index may rank below all of those."""
    fts = _FTS[collection]
    held = [t for t, df in zip(q.terms, q.frequencies) if df]
    if not held:
        return {}
    filters, args = _document_filters(source, language)
    if filters:
        sql = (f"SELECT f.rowid, -bm25({fts}) FROM {fts} f"
               f" JOIN chunks c ON c.id=f.rowid JOIN documents d ON d.id=c.document_id"
               f" WHERE {fts} MATCH ?{filters} ORDER BY bm25({fts}) LIMIT ?")
    else:  # without filters the index alone answers; joining every match costs a lot
        sql = (f"SELECT rowid, -bm25({fts}) FROM {fts} WHERE {fts} MATCH ?"
               f" ORDER BY bm25({fts}) LIMIT ?")
    limit = max(_CANDIDATES, top_k * 2)
    candidates: dict[int, float] = {}
    if len(held) == len(q.terms) > 1:
        for rowid, raw in conn.execute(sql, [" AND ".join(_fts_term(t) for t in q.terms), *args,
                                             limit]):
            candidates[rowid] = raw
    any_word = " OR ".join(_fts_term(t) for t in held)
    if len(candidates) < limit:  # else enough passages hold every word
        for rowid, raw in conn.execute(sql, [any_word, *args, limit]):
            candidates.setdefault(rowid, raw)
    within = (f"SELECT rowid, -bm25({fts}) FROM {fts} WHERE {fts} MATCH ?"
              f" AND rowid BETWEEN ? AND ? ORDER BY bm25({fts}) LIMIT ?")
    for _, first, last in _named_documents(conn, collection, q, filters, args):
        for rowid, raw in conn.execute(within, (any_word, first, last, _NAMED_PASSAGES)):
            candidates.setdefault(rowid, raw)
    return candidates


def _named_documents(conn, collection: str, q: _Query, filters: str, args: list
                     ) -> list[tuple[int, int, int]]:
    """The spans (see _spans) of the documents whose file names hold most of the query's
    weight (words of four letters or more, also inside a longer name), at most
    _NAMED_DOCUMENTS."""
    named: dict[int, float] = {}
    for stem, weight in zip(q.stems, q.weights):
        if len(stem) < 4:
            continue
        for (doc_id,) in conn.execute(
                "SELECT d.id FROM documents d WHERE d.collection=?"
                f" AND d.file_name LIKE ? ESCAPE '\\'{filters}", [collection, like(stem), *args]):
            named[doc_id] = named.get(doc_id, 0.0) + weight
    return _spans(conn, sorted(named, key=lambda doc_id: -named[doc_id])[:_NAMED_DOCUMENTS])


def _spans(conn, documents) -> list[tuple[int, int, int]]:
    """(document id, first chunk id, last chunk id) of each document: a document's chunks are
    stored together, so their ids run unbroken."""
    ids = list(documents)
    if not ids:
        return []
    return conn.execute(
        "SELECT document_id, min(id), max(id) FROM chunks WHERE document_id IN"
        f" ({','.join('?' * len(ids))}) GROUP BY document_id", ids).fetchall()


def _scored(store, conn, collection: str, q: _Query, candidates: dict[int, float], read: dict,
            skip: dict) -> list[tuple[float, int]]:
    """(score, chunk id) of each read candidate not in `skip`, as the module header says."""
    finder = _finder(q.stems)
    best_raw = max(candidates.values())
    leads = _leads(store, conn, {row["document_id"] for row in read.values()}) \
        if collection == "documents" else {}
    measured = []  # (cid, coverage, [BM25, closeness, share of the name and lead])
    for cid, row in read.items():
        if cid in skip:
            continue
        held, closeness = _held(row["text"], q.stems, finder, collection == "code")
        title, lead = _title_stems(row["file_name"]), leads.get(row["document_id"], set())
        in_lead = [_named_by(s, title) or s in lead for s in q.stems]
        held = [h or t for h, t in zip(held, in_lead)]
        relative = candidates[cid] / best_raw if best_raw > 0 else 1.0
        measured.append((cid, q.share(held), [relative, closeness, q.share(in_lead)]))
    about = _aboutness(conn, _FTS[collection], {row["document_id"] for row in read.values()}, q)
    mix = (_BM25, _CLOSENESS, _LEAD, 1 - _BM25 - _CLOSENESS - _LEAD)
    qualities = [sum(w * p for w, p in zip(mix, [*parts, about.get(read[cid]["document_id"], 0)]))
                 for cid, _, parts in measured]
    best_quality = max(qualities, default=0.0) or 1.0
    scored = sorted(((coverage * (1 - _QUALITY_SHARE + _QUALITY_SHARE * quality / best_quality),
                      cid) for (cid, coverage, _), quality in zip(measured, qualities)),
                    key=lambda entry: (-entry[0], entry[1]))
    # Each document's second and later passages lowered by _REPEAT for each one before them.
    listed: dict[int, int] = {}
    spread = []
    for score, cid in scored:
        doc_id = read[cid]["document_id"]
        spread.append((round(score * _REPEAT ** listed.get(doc_id, 0), 4), cid))
        listed[doc_id] = listed.get(doc_id, 0) + 1
    return spread


def _idf(rows: int, df: int) -> float:
    """BM25's IDF: a word held by no passage weighs most, one held by nearly all next to
    nothing (never below zero)."""
    return math.log(1 + (max(rows, df) - df + 0.5) / (df + 0.5))


def _passages(conn, collection: str) -> int:
    return conn.execute("SELECT coalesce(sum(chunk_count), 0) FROM documents WHERE collection=?",
                        (collection,)).fetchone()[0]


def _finder(stems: list[str]) -> re.Pattern:
    """A pattern for the words that may have one of these stems: those starting with the
    stem less its last letter ("entri" comes from "entry")."""
    starts = sorted({s[:-1] if len(s) > 3 else s for s in stems}, key=len, reverse=True)
    return re.compile(r"(?<![^\W_])(?:" + "|".join(map(re.escape, starts)) + r")[^\W_]*")


def _held(body: str, stems: list[str], finder: re.Pattern, code: bool
          ) -> tuple[list[bool], float]:
    """Which of the query's words (by stem) the passage holds, and how close together the
    held ones stand: held words / the shortest stretch holding one of each, counted in words
    of _WORD_CHARS characters (1.0 for one word)."""
    places: dict[str, list[int]] = {s: [] for s in stems}
    for found in finder.finditer(body.lower()):
        at = places.get(textmod.stem(found.group()))
        if at is not None:
            at.append(found.start())
    held = [bool(places[s]) for s in stems]
    if code:  # camelCase names hold their words too ("calculateDistance")
        parts = {textmod.stem(p) for p in textmod.identifier_parts(body).split()}
        held = [h or s in parts for h, s in zip(held, stems)]
    return held, _closeness([p for p in places.values() if p])


def _closeness(lists: list[list[int]]) -> float:
    if len(lists) < 2:
        return 1.0
    events = sorted((at, i) for i, places in enumerate(lists) for at in places)
    last = [-1] * len(lists)
    seen = 0
    shortest = math.inf
    for at, i in events:
        if last[i] < 0:
            seen += 1
        last[i] = at
        if seen == len(lists):
            shortest = min(shortest, at - min(last))
    return min(1.0, len(lists) / (1 + shortest / _WORD_CHARS))


def _named_by(stem: str, title: set[str]) -> bool:
    """Whether a file name holds the word, also inside a compound ("ignor" in "gitignor")."""
    return stem in title or (len(stem) >= 4 and any(stem in word for word in title))


def _aboutness(conn, fts: str, documents: set[int], q: _Query) -> dict[int, float]:
    """How much each document is about the query: for each word (but those in very many
    passages), the share of the document's passages that hold it (square root: a word in a
    quarter of them counts half), weighted as the words are."""
    spans = _spans(conn, documents)
    density: dict[int, float] = {doc_id: 0.0 for doc_id, _, _ in spans}
    for term, weight in q.telling():
        holding = [r for (r,) in conn.execute(
            f"SELECT rowid FROM {fts} WHERE {fts} MATCH ? ORDER BY rowid", (_fts_term(term),))]
        counts = {doc_id: bisect.bisect_right(holding, last) - bisect.bisect_left(holding, first)
                  for doc_id, first, last in spans}
        for doc_id, first, last in spans:
            density[doc_id] += weight * math.sqrt(counts[doc_id] / (last - first + 1))
    total = sum(q.weights)
    return {doc_id: value / total for doc_id, value in density.items()}


def _leads(store, conn, documents: set[int]) -> dict[int, set[str]]:
    """The stems of each document's lead: the first blocks of its first chunk, up to
    _LEAD_CHARS characters (a title and the sentence that says what the document is about)."""
    if not documents:
        return {}
    ids = list(documents)
    out = {}
    for doc_id, blob in conn.execute(
            "SELECT document_id, body FROM chunks WHERE ordinal=0 AND document_id IN"
            f" ({','.join('?' * len(ids))})", ids):
        try:
            body = store.cipher.open_text(blob)
        except CryptoError:
            continue
        lead = ""
        for block in re.split(r"\n\s*\n", body):
            if lead and len(lead) + len(block) > _LEAD_CHARS:
                break
            lead += " " + block
        out[doc_id] = {textmod.stem(w) for w in textmod.words(lead[:_LEAD_CHARS])}
    return out


def _title_stems(file_name: str) -> set[str]:
    base = file_name.rsplit(".", 1)[0] if "." in file_name[1:] else file_name
    words = textmod.words(base) + textmod.identifier_parts(base).split()
    return {textmod.stem(w) for w in words}


def _read(store, conn, ids: list[int]) -> dict[int, dict]:
    """The chunks of these ids with their documents' fields; a chunk that cannot be opened
    is left out."""
    if not ids:
        return {}
    out = {}
    for cid, blob, ordinal, doc_id, path, name, src, lang, coll in conn.execute(
            "SELECT c.id, c.body, c.ordinal, c.document_id, d.file_path, d.file_name, d.source,"
            " d.language, d.collection FROM chunks c JOIN documents d ON d.id=c.document_id"
            f" WHERE c.id IN ({','.join('?' * len(ids))})", ids):
        try:
            body = store.cipher.open_text(blob)
        except CryptoError:
            continue
        out[cid] = {"text": body, "ordinal": ordinal, "document_id": doc_id, "file_path": path,
                    "file_name": name, "source": src, "language": lang, "collection": coll}
    return out


def _frequencies(conn, collection: str, terms: list[str]) -> list[int]:
    """How many passages of the collection hold each word, read from the index itself: the
    words go through the index's own tokenizer (a table in the connection's temporary
    schema), so they meet the index's stemmed tokens."""
    conn.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.ranking_words USING"
                 f" fts5(word, tokenize='{_TOKENIZE}')")
    conn.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.ranking_tokens USING"
                 " fts5vocab(temp, ranking_words, instance)")
    conn.execute(f"CREATE VIRTUAL TABLE IF NOT EXISTS temp.ranking_{collection} USING"
                 f" fts5vocab(main, {_FTS[collection]}, row)")
    conn.execute("DELETE FROM temp.ranking_words")
    conn.executemany("INSERT INTO temp.ranking_words(rowid, word) VALUES (?, ?)",
                     enumerate(terms))
    tokens = dict(conn.execute("SELECT doc, term FROM temp.ranking_tokens"))
    conn.execute("DELETE FROM temp.ranking_words")
    wanted = sorted(set(tokens.values()))
    counts = dict(conn.execute(
        f"SELECT term, doc FROM temp.ranking_{collection}"
        f" WHERE term IN ({','.join('?' * len(wanted))})", wanted)) if wanted else {}
    return [counts.get(tokens.get(i, ""), 0) for i in range(len(terms))]


def _symbol_chunks(store, conn, query: str, terms: list[str], source: str,
                   language: str) -> dict[int, tuple[bool, int]]:
    """The code chunks where a symbol the query names is defined or declared, each with
    (defines, rank): rank orders equal scores, a member named with its class
    ("logger::flush") first, then top-level names, then members. Only chunks that hold
    every word of the query count."""
    names = [n for n in dict.fromkeys(_NAME.findall(query))
             if len(n) > 1 and n.lower() not in textmod.STOPWORDS][:16]
    if not names:
        return {}
    qualified = set(_QUALIFIED.findall(query))
    all_words = " AND ".join(_fts_term(t) for t in terms)
    filters, args = _document_filters(source, language)
    rows = conn.execute(
        f"SELECT s.document_id, s.name, s.parent, s.detail FROM symbols s"
        f" JOIN documents d ON d.id=s.document_id"
        f" WHERE s.name IN ({','.join('?' * len(names))}) AND s.kind != 'attribute'"
        f" AND d.collection='code'{filters} ORDER BY s.id LIMIT ?",
        [*names, *args, _SYMBOL_ROWS]).fetchall()
    wanted: dict[int, list[tuple[str, str, bool, int]]] = {}
    for doc_id, name, parent, blob in rows:
        try:
            detail = json.loads(store.cipher.open_text(blob))
        except (CryptoError, ValueError):
            continue
        rank = 0 if (parent, name) in qualified else (2 if parent else 1)
        wanted.setdefault(doc_id, []).append(
            (name, detail.get("signature", ""), detail.get("definition", True), rank))
    # Documents with a definition are read first; the number read is bounded.
    order = sorted(wanted, key=lambda d: not any(entry[2] for entry in wanted[d]))
    found: dict[int, tuple[bool, int]] = {}
    for doc_id in order[:_SYMBOL_DOCUMENTS]:
        # Only chunks the index says hold every word of the query count, as for the
        # text scores' full coverage.
        chunks = []
        for cid, blob in conn.execute(
                "SELECT c.id, c.body FROM code_fts f JOIN chunks c ON c.id=f.rowid"
                " WHERE code_fts MATCH ? AND c.document_id=? ORDER BY c.ordinal",
                (all_words, doc_id)):
            try:
                body = store.cipher.open_text(blob)
            except CryptoError:
                continue
            chunks.append((cid, " ".join(body.split())))
        for name, signature, defines, rank in wanted[doc_id]:
            cid = _chunk_holding(chunks, name, signature, defines)
            if cid is None:
                continue
            # A chunk counts for the best of what it holds.
            found[cid] = min(found.get(cid, (defines, rank)), (defines, rank),
                             key=lambda held: (not held[0], held[1]))
    return found


def _chunk_holding(chunks: list[tuple[int, str]], name: str, signature: str,
                   definition: bool) -> int | None:
    """The id of the chunk, among those given (id, body with its white space squashed), where a
    symbol's signature starts (white space aside): the whole head of it, else the part up to
    the name (a signature may be rebuilt, not quoted); None when neither is there. For a
    definition, a place where the head is followed by ";" (a forward declaration such as
    "class Foo;") does not count."""
    word = re.compile(r"(?<!\w)" + re.escape(name) + r"(?!\w)")
    flat = " ".join(signature.split())
    at = word.search(flat)
    if at:
        for head in (flat[:80], flat[:at.end()]):
            # The head's last word ends there: "class Foo" is not found in "class FooBar".
            place = re.compile(re.escape(head) + (r"(?!\w)" if head[-1:].isalnum() or
                                                  head.endswith("_") else ""))
            for cid, squashed in chunks:
                for found in place.finditer(squashed):
                    if not (definition and squashed[found.end():found.end() + 2].lstrip()
                            .startswith(";")):
                        return cid
    return None
