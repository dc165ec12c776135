"""Symbols found by a query: by their words through the symbol index, and by name when the
query is one, scored and ordered so that no language is preferred among equal matches."""

import re

from . import text as textmod
from .names import MATCHES, name_match, name_query, named_ids
from .store import SYMBOL_ORDER, _fts_term, symbol_words

_NAME = re.compile(r"[A-Za-z_]\w*+")


def search_symbols(store, query: str, top_k: int) -> list[dict]:
    """Symbols for a query, each with its score and how its name matched ("match"). A
    query that is a name ("format_to", "Stack::size") lists the symbols of exactly that
    name first, then those of that name in other case, then partial names, then those
    found by their words; each group of names in the order of SYMBOL_ORDER, whatever
    their language."""
    store.require_key()
    terms = textmod.query_terms(query)
    named = name_query(query)
    if not terms and not named:
        return []
    conn = store._reader()
    found: dict[int, float] = {}
    for joiner in (" AND ", " OR "):
        if not terms:
            break
        expr = joiner.join(_fts_term(t) for t in terms)
        for rowid, raw in conn.execute(
                "SELECT rowid, -bm25(symbols_fts) FROM symbols_fts WHERE symbols_fts MATCH ?"
                " ORDER BY bm25(symbols_fts) LIMIT ?", (expr, max(top_k * 4, 20))):
            found.setdefault(rowid, raw)
        if len(found) >= top_k or len(terms) == 1:
            break
    if named:
        # The text index ranks by words; a name asked for is looked up as a name.
        for rowid in named_ids(conn, named[1]):
            found.setdefault(rowid, 0.0)
    if not found:
        return []
    ids = list(found)
    rows = store.symbol_rows(f"s.id IN ({','.join('?' * len(ids))})", ids, len(ids),
                            order=SYMBOL_ORDER)
    best = max(found.values()) or 1.0
    stems = [textmod.stem(t) for t in terms]
    asked = {n.lower() for n in _NAME.findall(query)} - textmod.STOPWORDS
    for sym in rows:
        words = symbol_words(sym)
        coverage = _coverage(words, terms, stems) if terms else 0.0
        exact = 1.0 if sym["name"].lower() in asked else 0.0
        sym["score"] = round(min(1.0, 0.5 * coverage + 0.3 * (found[sym["id"]] / best)
                                 + 0.2 * exact), 4)
        if named:
            sym["match"] = name_match(sym, named)
    if named:
        # Rows come in SYMBOL_ORDER and the sort keeps it among equals: names that match
        # alike are not ranked by their words, so no language is preferred.
        rows.sort(key=lambda s: (MATCHES.index(s["match"]), not s["definition"],
                                 -s["score"] if s["match"] in ("partial", "text") else 0))
    else:
        rows.sort(key=lambda s: (-s["score"], s["name"]))
    return rows[:top_k]


def _coverage(body: str, terms: list[str], stems: list[str]) -> float:
    tokens = set(textmod.words(body))
    tokens.update(textmod.identifier_parts(body).split())
    token_stems = {textmod.stem(t) for t in tokens}
    hit = sum(1 for t, s in zip(terms, stems) if t in tokens or s in token_stems)
    return hit / len(terms)
