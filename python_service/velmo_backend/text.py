"""Text helpers shared by indexing and search: tokens, identifier parts, chunks, snippets."""

import functools
import re

_WORD = re.compile(r"[^\W_]+", re.UNICODE)
_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_CAMEL = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+")

STOPWORDS = frozenset(
    "a an and are as at be by for from how i in is it of on or that the this to was what when "
    "where which who why with do does can you me my we our your each".split())
# The words a plain question wraps around what it asks ("could you tell me about ..."): they
# say nothing about the passage wanted, so they neither find passages nor count against the
# share of the question's words that a passage holds. Words that may name code (get, set, show,
# all, new, ...) are not among them.
FILLER_WORDS = frozenset(
    "about also am any anybody anyone anything because been being but could did doing done "
    "else ever explain had has have having he hello hey hi her here him his if into its just "
    "know let may maybe might mine much must please she should so some somebody someone "
    "something tell than thank thanks their them then there these they those too up us very "
    "want wants way were whether will would yes yet yours yourself".split())

# Verbs a question leans on to ask ("how do I make ...", "where can I see ...", "what do I
# use to ..."): they still count, since each may also be the point (the make tool), but
# weigh less than the words that name the subject.
LIGHT_WORDS = frozenset("make see get use need find".split())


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


# Longest first; each leaves at least three letters ("ly" four: "apply" is no adverb).
_SUFFIXES = ("ations", "ation", "ments", "ment", "ings", "ing", "ions", "ion", "edly", "ies",
             "ied", "ed", "ly", "s")


@functools.lru_cache(maxsize=65536)
def stem(word: str) -> str:
    """A light suffix stripper that gives the forms of one word one stem ("change",
    "changed", "changes" and "changing" give "chang"; "lines" and "line" give "lin"; "entry"
    and "entries" give "entri"), close enough to the index's Porter stemmer to tell which
    query words a passage holds."""
    if len(word) <= 3 or not word.isalpha():
        return word
    base = word
    for suffix in _SUFFIXES:
        if word.endswith(suffix) and len(word) - len(suffix) >= (4 if suffix == "ly" else 3):
            if suffix == "s" and word.endswith(("ss", "us", "is")):
                break  # "class", "status", "analysis" are no plurals
            base = word[: -len(suffix)] + ("i" if suffix in ("ies", "ied") else "")
            break
    if base != word and len(base) >= 4 and base[-1] == base[-2] and base[-1] not in "aeiouylsz":
        base = base[:-1]  # "committed" -> "commit", "running" -> "run"
    if len(base) >= 4 and base.endswith("e"):
        base = base[:-1]
    elif len(base) >= 4 and base.endswith("y"):
        base = base[:-1] + "i"
    return base


def query_terms(query: str) -> list[str]:
    """The words of a query that say what is asked, one per stem, at most 16."""
    tokens = words(query)
    kept = [t for t in tokens if t not in STOPWORDS and t not in FILLER_WORDS] or tokens
    terms: dict[str, str] = {}
    for token in kept:
        terms.setdefault(stem(token), token)
    return list(terms.values())[:16]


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


def _first_match(low: str, terms: list[str]) -> int:
    pos = -1
    for term in terms:
        for probe in (term, stem(term)):
            match = re.search(r"(?<![^\W_])" + re.escape(probe), low)
            if match and (pos < 0 or match.start() < pos):
                pos = match.start()
    return pos


def snippet(text: str, terms: list[str], width: int = 240, code: bool = False) -> str:
    """A short passage around the first place where a query word occurs. Code keeps its
    lines: the matching line and whole lines around it; other text keeps its paragraph
    breaks, each paragraph's own spacing folded."""
    if code:
        return _code_snippet(text, terms, width)
    flat = "\n\n".join(" ".join(p.split()) for p in re.split(r"\n\s*\n", text) if p.strip())
    if len(flat) <= width:
        return flat
    pos = max(_first_match(flat.lower(), terms), 0)
    start = max(0, pos - width // 3)
    if start > 0:
        space = max(flat.find(" ", start), -1)
        start = space + 1 if 0 <= space < pos else start
    end = min(len(flat), start + width)
    if end < len(flat):
        space = max(flat.rfind(" ", start, end), flat.rfind("\n", start, end))
        end = space if space > pos else end
    body = flat[start:end].strip("\n")
    return ("…" if start > 0 else "") + body + ("…" if end < len(flat) else "")


def _code_snippet(text: str, terms: list[str], width: int) -> str:
    lines = [line.rstrip() for line in text.strip("\n").split("\n")]
    if len("\n".join(lines)) <= width:
        return "\n".join(lines)
    best = 0
    for number, line in enumerate(lines):
        if _first_match(line.lower(), terms) >= 0:
            best = number
            break
    if len(lines[best]) >= width:  # one very long line: cut it around the match
        return snippet(lines[best], terms, width)
    first = last = best
    size = len(lines[best])
    # Grow by whole lines, one before and then one after, while the budget holds.
    while True:
        grown = False
        for step in (-1, 1):
            index = first - 1 if step < 0 else last + 1
            if 0 <= index < len(lines) and size + 1 + len(lines[index]) <= width:
                size += 1 + len(lines[index])
                first, last = (index, last) if step < 0 else (first, index)
                grown = True
        if not grown:
            break
    return "\n".join(lines[first:last + 1])


def cut_utf8(value: str, max_bytes: int) -> str:
    """The longest start of value of at most max_bytes UTF-8 bytes, never splitting a
    character."""
    data = value.encode("utf-8", "replace")
    if len(data) <= max_bytes:
        return value
    return data[:max_bytes].decode("utf-8", "ignore")


ERROR_BYTES = 2048
_CUT_MARK = " … (cut; the full text is in the backend's log)"


def cut_error(message: str, max_bytes: int = ERROR_BYTES) -> str:
    """An error text short enough to travel in an RPC status or reply: at most max_bytes of
    UTF-8, cut at a character boundary, the first line kept whole where it fits."""
    message = valid_text(str(message))
    if len(message.encode("utf-8")) <= max_bytes:
        return message
    room = max_bytes - len(_CUT_MARK.encode("utf-8"))
    first, _, _ = message.partition("\n")
    if len(first.encode("utf-8")) <= room:
        kept = cut_utf8(message, room)
        # End on a whole line when there is one to end on after the first.
        if "\n" in kept[len(first):]:
            kept = kept[: kept.rfind("\n")]
        return kept.rstrip() + _CUT_MARK
    return cut_utf8(first, room).rstrip() + _CUT_MARK


def valid_text(value: str) -> str:
    """The text with anything that cannot be sent as UTF-8 replaced by U+FFFD: the stand-ins
    Python makes for the undecodable bytes of a file name (one per byte), and any other lone
    surrogate."""
    try:
        value.encode("utf-8")
        return value
    except UnicodeEncodeError:
        pass
    try:
        return value.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    except UnicodeEncodeError:
        return value.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def counted(n: int, noun: str) -> str:
    """'1 chunk', '2 chunks': the count with its noun, singular for one."""
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def human_size(size: int) -> str:
    value = float(size)
    for unit in ("B", "KB", "MB", "GB"):
        if value < 1024 or unit == "GB":
            return f"{int(value)} B" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{value:.1f} TB"
