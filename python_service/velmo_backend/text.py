"""Text helpers shared by indexing and search: tokens, identifier parts, chunks, snippets."""

import re

_WORD = re.compile(r"[^\W_]+", re.UNICODE)
_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_CAMEL = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+")

STOPWORDS = frozenset(
    "a an and are as at be by for from how i in is it of on or that the this to was what when "
    "where which who why with do does can you me my we our your".split())


def words(text: str) -> list[str]:
    return _WORD.findall(text.lower())


def identifier_parts(text: str) -> str:
    """camelCase and PascalCase names split into their words, so 'calculate distance'
    finds calculateDistance; the full-text tokenizer already splits snake_case."""
    seen: set[str] = set()
    out: list[str] = []
    for ident in dict.fromkeys(_IDENT.findall(text)):  # stable order: deletes replay it
        for piece in ident.split("_"):
            if not piece or piece.islower() or piece.isupper():
                continue
            parts = _CAMEL.findall(piece)
            if len(parts) < 2:
                continue
            for part in parts:
                low = part.lower()
                if low not in seen:
                    seen.add(low)
                    out.append(low)
    return " ".join(out)


def stem(word: str) -> str:
    """A light suffix stripper, close enough to the index's Porter stemmer to tell which
    query words a passage holds."""
    for suffix in ("ations", "ation", "ings", "ing", "edly", "ed", "ies", "es", "s", "ly"):
        if word.endswith(suffix) and len(word) - len(suffix) >= 3:
            return word[: -len(suffix)]
    return word


def query_terms(query: str) -> list[str]:
    tokens = words(query)
    kept = [t for t in tokens if t not in STOPWORDS] or tokens
    terms: list[str] = []
    for token in kept:
        if token not in terms:
            terms.append(token)
    return terms[:16]


def chunk_text(text: str, size: int = 1000, overlap: int = 150) -> list[str]:
    """Pieces of about `size` characters cut at paragraph, line, sentence or word ends; each
    piece after the first repeats the tail of the one before, so a phrase cut in two is still
    found whole."""
    pieces: list[str] = []
    for block in re.split(r"\n\s*\n", text):
        block = block.strip("\n")
        if not block.strip():
            continue
        if len(block) <= size:
            pieces.append(block)
        else:
            pieces.extend(_split_long(block, size))
    chunks: list[str] = []
    current = ""
    for piece in pieces:
        if current and len(current) + 2 + len(piece) > size:
            chunks.append(current)
            tail = _tail(current, overlap)
            current = (tail + "\n" + piece) if tail and len(tail) + 1 + len(piece) <= size else piece
        else:
            current = f"{current}\n\n{piece}" if current else piece
    if current.strip():
        chunks.append(current)
    return chunks


def _split_long(block: str, size: int) -> list[str]:
    out: list[str] = []
    rest = block
    while len(rest) > size:
        window = rest[:size]
        cut = max(window.rfind("\n"), window.rfind(". ") + 1, window.rfind("; ") + 1)
        if cut < size // 3:
            cut = window.rfind(" ")
        if cut < size // 3:
            cut = size
        out.append(rest[:cut].rstrip())
        rest = rest[cut:].lstrip()
    if rest.strip():
        out.append(rest)
    return out


def _tail(text: str, overlap: int) -> str:
    if overlap <= 0 or len(text) <= overlap:
        return ""
    tail = text[-overlap:]
    space = tail.find(" ")
    return tail[space + 1:] if 0 <= space < len(tail) - 1 else tail


def snippet(text: str, terms: list[str], width: int = 240) -> str:
    """A short passage around the first place where a query word occurs."""
    flat = " ".join(text.split())
    if len(flat) <= width:
        return flat
    low = flat.lower()
    pos = -1
    for term in terms:
        for probe in (term, stem(term)):
            match = re.search(r"(?<![^\W_])" + re.escape(probe), low)
            if match and (pos < 0 or match.start() < pos):
                pos = match.start()
    if pos < 0:
        pos = 0
    start = max(0, pos - width // 3)
    if start > 0:
        space = flat.find(" ", start)
        start = space + 1 if 0 <= space < pos else start
    end = min(len(flat), start + width)
    if end < len(flat):
        space = flat.rfind(" ", start, end)
        end = space if space > pos else end
    return ("…" if start > 0 else "") + flat[start:end] + ("…" if end < len(flat) else "")


def human_size(size: int) -> str:
    value = float(size)
    for unit in ("B", "KB", "MB", "GB"):
        if value < 1024 or unit == "GB":
            return f"{int(value)} B" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{value:.1f} TB"
