"""Looking symbols up by name: whether a query is a name ("format_to", "Stack::size", "run()"),
how a stored name matches one asked for, the names near one that is not stored, and the order
in which many definitions of one name are shown."""

import re

# How a symbol's name matched a name asked for, best first.
MATCHES = ("exact", "other case", "partial", "text")
_NAMED_ROWS = 200  # rows read for a name by a search (one letter or a common word is in many)
_WORD_PARTS = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+")
_NAME_QUERY = re.compile(
    r"\s*+([A-Za-z_]\w*+(?:\s*+(?:::|\.)\s*+[A-Za-z_]\w*+)*+)\s*+(?:\(\s*+\))?\s*+")


def name_query(query: str) -> tuple[str, str] | None:
    """(parent, name) when the query is a name ("format_to", "Stack::size", "run()"),
    else None."""
    m = _NAME_QUERY.fullmatch(query)
    if not m:
        return None
    parts = [p.strip() for p in re.split(r"::|\.", m.group(1))]
    return (parts[-2] if len(parts) > 1 else ""), parts[-1]


def name_match(sym: dict, named: tuple[str, str]) -> str:
    """How a symbol's name (and parent, when one is asked for) matches a name: one of
    MATCHES."""
    parent, name = named
    if sym["name"] == name and (not parent or sym["parent"] == parent):
        return "exact"
    if sym["name"].lower() == name.lower() and (
            not parent or sym["parent"].lower() == parent.lower()):
        return "other case"
    if name.lower() in sym["name"].lower() or _within(_parts(sym["name"]), _parts(name)):
        return "partial"
    return "text"


def like(text: str) -> str:
    """A LIKE pattern (with ESCAPE '\\') finding text anywhere, its wildcards taken as text."""
    return "%" + text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"


def named_ids(conn, name: str) -> list[int]:
    """Ids of symbols named `name` in any case, then of those holding it (for a name longer
    than one letter, which is part of too many names to say anything)."""
    ids = conn.execute("SELECT id FROM symbols WHERE name=? COLLATE NOCASE LIMIT ?",
                       (name, _NAMED_ROWS)).fetchall()
    if len(name) > 1:
        ids += conn.execute("SELECT id FROM symbols WHERE name LIKE ? ESCAPE '\\' LIMIT ?",
                            (like(name), _NAMED_ROWS)).fetchall()
    return [i for (i,) in ids]


def similar(conn, name: str, kinds: tuple, limit: int) -> list[str]:
    """Names of symbols of these kinds that hold `name` in any case ("format_to_n") or whose
    words run unbroken in it ("format"), shortest first."""
    parts = _parts(name)
    runs = {joiner.join(parts[i:j]) for i in range(len(parts))
            for j in range(i + 1, len(parts) + 1) for joiner in ("", "_")}
    runs = sorted(runs)[:200]
    marks = ",".join("?" * len(kinds))
    rows = conn.execute(
        f"SELECT DISTINCT name FROM symbols WHERE kind IN ({marks}) AND"
        f" (name LIKE ? ESCAPE '\\' OR name COLLATE NOCASE IN ({','.join('?' * len(runs))}))"
        " ORDER BY length(name), name LIMIT ?",
        [*kinds, like(name), *runs, limit * 4]).fetchall()
    names = [r[0] for r in rows
             if name_match({"name": r[0], "parent": ""}, ("", name)) == "partial"]
    return names[:limit]


def spread(rows: list[dict]) -> list[dict]:
    """Definitions of one name (exact matches, then other case; each definitions before
    declarations) reordered so that every language and every file holding them is shown
    before any file's second one: the n-th of each file come in the n-th round, and within a
    round the languages take turns, file by file. Rows come in storage order."""
    seen_in_file: dict[tuple, int] = {}  # (group, file) -> its rows so far
    file_rank: dict[tuple, int] = {}  # (group, language, file) -> its place in the language
    files_of: dict[tuple, int] = {}  # (group, language) -> its files so far
    languages: dict[str, int] = {}
    keyed = []
    for row in rows:
        group = (row.get("match", "exact") != "exact", not row["definition"])
        file = (group, row["file_path"])
        depth = seen_in_file[file] = seen_in_file.get(file, -1) + 1
        language = languages.setdefault(row["language"], len(languages))
        key = (group, row["language"], row["file_path"])
        if key not in file_rank:
            file_rank[key] = files_of.get(key[:2], 0)
            files_of[key[:2]] = file_rank[key] + 1
        keyed.append(((group, depth, file_rank[key], language), row))
    keyed.sort(key=lambda k: k[0])
    return [row for _, row in keyed]


def _parts(name: str) -> list[str]:
    return [p.lower() for piece in name.split("_") for p in _WORD_PARTS.findall(piece)]


def _within(inner: list[str], outer: list[str]) -> bool:
    """Whether the words of one name run unbroken in another's ("format" in "format_to")."""
    n = len(inner)
    return 0 < n < len(outer) and any(outer[i:i + n] == inner for i in range(len(outer) - n + 1))
