"""Members of Java and TypeScript/JavaScript types, read from the structure of each type's body
rather than by patterns over its lines.

A body is read one member at a time at its own level: brackets are matched once for the whole
(masked) source, so a member's parameter list, method body or initializer is stepped over as
one piece whatever it holds (function-typed parameters, annotations with arguments, lambdas,
anonymous classes, object literals). What stands inside a method body or an initializer is
never read, so the members of an anonymous class or an object literal are never taken for the
enclosing type's. Every step moves forward, so reading is linear in the body."""

import re

_CLOSERS = {")": "(", "]": "[", "}": "{"}
_BRACKETS = re.compile(r"[()\[\]{}]")


def pairs(masked: str) -> dict[int, int]:
    """The offset of the bracket closing each '(', '[' and '{' (the end of the text for one
    never closed). A closer that does not match the innermost opener closes the openers above
    its own kind; one with no opener of its kind open is stray and skipped, so one stray
    bracket cannot unbalance the rest of the file."""
    ends: dict[int, int] = {}
    stack: list[int] = []
    open_of = {"(": 0, "[": 0, "{": 0}
    for m in _BRACKETS.finditer(masked):
        ch, at = m.group(), m.start()
        kind = _CLOSERS.get(ch)
        if kind is None:
            stack.append(at)
            open_of[ch] += 1
        elif open_of[kind]:
            while True:
                opened = stack.pop()
                open_of[masked[opened]] -= 1
                ends[opened] = at
                if masked[opened] == kind:
                    break
    for opened in stack:
        ends[opened] = len(masked)
    return ends


class _Reader:
    def __init__(self, masked: str, ends: dict[int, int], newline_ends: bool):
        self.masked = masked
        self.ends = ends
        # TypeScript and JavaScript end a member at a line break as well as at ';'.
        self.newline_ends = newline_ends

    def statements(self, start: int, end: int):
        """(start, stop, terminator) of each member statement between start and end: the
        head runs to the first '{' or ';' (or line break) outside brackets; a '{' gives the
        offset of its block's '}' as the statement's end."""
        m, i = self.masked, start
        while i < end:
            if m[i].isspace() or m[i] in ";,":
                i += 1
                continue
            head = i
            while i < end:
                ch = m[i]
                if ch in "([":
                    i = self.ends.get(i, end) + 1
                elif ch in "{;}":
                    break
                elif ch == "\n" and self.newline_ends:
                    goes_on = self._continues(i, end, head)
                    if goes_on < 0:
                        break
                    i = goes_on
                else:
                    i += 1
            if i >= end:
                yield head, end, ""
                return
            yield head, i, m[i]
            i = (self.ends.get(i, end) + 1) if m[i] == "{" else i + 1

    def _continues(self, newline: int, end: int, head: int) -> int:
        """Where a member's head goes on after a line break inside it (the next line's first
        character), or -1 where the break ends it: it goes on when the line ends in an
        operator or the next one starts with one (or with the body's '{')."""
        m = self.masked
        last = newline - 1
        while last >= head and m[last] in " \t\r":
            last -= 1
        nxt = _SPACE.match(m, newline, end).end()
        after = m[nxt:nxt + 2]
        if (m[last] in "=:|&,<>?(+-*/" if last >= head else True) or (
                after[:1] and after[:1] in "{.?:|&=<>,+-*/" and after not in ("++", "--")):
            return nxt
        return -1

    def skip_annotations(self, i: int, stop: int) -> int:
        """The offset past the annotations or decorators opening a head ("@Override",
        "@Param(name = "p")", "@Input() ")."""
        m = self.masked
        while True:
            while i < stop and m[i].isspace():
                i += 1
            found = _ANNOTATION.match(m, i, stop)
            if found is None or found.group(1) == "interface":
                return i
            i = found.end()
            while i < stop and m[i].isspace():
                i += 1
            if i < stop and m[i] == "(":
                i = self.ends.get(i, stop) + 1


_SPACE = re.compile(r"\s*+")
_ANNOTATION = re.compile(r"@([A-Za-z_$][\w$]*+)(?:\s*+\.\s*+[A-Za-z_$][\w$]*+)*+")
_IDENT_BEFORE = re.compile(r"([A-Za-z_$][\w$]*+)\s*+$")
# A nested type's head ("static final class Sync extends Base", "record Pair(int a, int b)");
# "record" is also a method's name ("void record(Event e)").
_JAVA_NESTED_TYPE = re.compile(r"\b(?:class|interface|enum|record)\s++[A-Za-z_$]")
_JAVA_MODIFIERS = re.compile(
    r"\b(?:public|private|protected|static|final|abstract|synchronized|native|default|strictfp"
    r"|transient|volatile|sealed|non-sealed)\b")
_TYPE_ARGUMENTS = re.compile(r"<[^<>]*+>")
_JAVA_NOT_NAMES = frozenset("new return throw if for while switch catch else".split())


def java(masked: str, ends: dict[int, int], body: int, cls: str, cls_kind: str, add) -> None:
    """The methods and constructors of the Java type whose body opens at `body`; add(kind,
    name, name offset, signature start, signature end, definition, head start) for each."""
    reader = _Reader(masked, ends, newline_ends=False)
    end = ends.get(body, len(masked))
    start = body + 1
    if cls_kind == "enum":
        # An enum's constants come first, up to the first ';' at the body's level.
        for _, stop, term in reader.statements(start, end):
            if term in (";", ""):
                start = stop + 1
                break
        else:
            return
    for head, stop, term in reader.statements(start, end):
        at = reader.skip_annotations(head, stop)
        paren = masked.find("(", at, stop)
        if paren < 0 or _JAVA_NESTED_TYPE.search(masked, at, paren):
            continue  # a field, an initializer block or a nested type (read on its own)
        before = masked[at:paren]
        named = _IDENT_BEFORE.search(before)
        if named is None or "=" in before or named.group(1) in _JAVA_NOT_NAMES:
            continue
        name = named.group(1)
        rest = _JAVA_MODIFIERS.sub(" ", before[:named.start()])
        for _ in range(8):  # type parameters and arguments, innermost first
            rest, count = _TYPE_ARGUMENTS.subn(" ", rest)
            if not count:
                break
        rest = rest.strip()
        if name == cls and not rest:
            kind = "constructor"
        elif rest:
            kind = "method"
        else:
            continue  # no return type: not a declaration
        add(kind, name, at + named.start(1), at, stop, term == "{", head)


_TS_HEAD = re.compile(
    r"((?:(?:public|private|protected|static|readonly|abstract|override|declare|async|accessor)"
    r"\s++)*+)(?:(get|set)\s+(?=[#A-Za-z_$]))?(\*\s*)?([#A-Za-z_$][\w$]*+)\s*+[?!]?+\s*+")
# A value that is a function: "function (...)", "async ...", "x => ...", or a parameter list
# ("(a, b)", "<T>(a: T)") whose ")" is followed by "=>" (_ARROW_AFTER).
_TS_FUNCTION_VALUE = re.compile(
    r"\s*+(?:(async\b|function\b|[A-Za-z_$][\w$]*+\s*+=>)|(?:<[^;{}()]{0,200}+>\s*+)?\()")
_ARROW_AFTER = re.compile(r"\s*+(?::[^=;{}]{0,200}+)?=>")


def typescript(masked: str, ends: dict[int, int], body: int, add) -> None:
    """The methods, constructors, accessors and fields of the TypeScript or JavaScript class or
    interface whose body opens at `body`; add(kind, name, name offset, signature start,
    signature end, definition, head start) for each. A field whose type or value is a function
    is a method ("next: (value: T) => void", "handle = (e) => {...}")."""
    reader = _Reader(masked, ends, newline_ends=True)
    end = ends.get(body, len(masked))
    for head, stop, term in reader.statements(body + 1, end):
        at = reader.skip_annotations(head, stop)
        m = _TS_HEAD.match(masked, at, stop)
        if m is None:
            continue  # an index signature ("[key: string]: T") or a stray line
        name, after = m.group(4), m.end()
        if after < stop and masked[after] == "<":  # type parameters
            close = masked.find("(", after, stop)
            after = close if close >= 0 else stop
        follows = masked[after:after + 1] if after < stop else ""
        if follows == "(":
            kind = "constructor" if name == "constructor" else (
                "property" if m.group(2) else "method")
            add(kind, name, m.start(4), at, stop, term == "{", head)
        elif follows in (":", "=", ""):
            typed, value = _split_top(masked, after, stop, ends)
            function = _function_type(typed) or _function_value(masked, ends, value, stop)
            full_stop = stop
            if term == "{":  # an object type or literal: the member goes on past its block
                full_stop = _member_end(reader, stop, end)
            add("method" if function else "attribute", name, m.start(4), at,
                min(full_stop, at + 400), value >= 0 or not function, head)


def _member_end(reader: _Reader, brace: int, end: int) -> int:
    """Where a field whose type or value holds a block ends: the first ';' or line break after
    its blocks."""
    m, i = reader.masked, brace
    while i < end:
        ch = m[i]
        if ch in "([{":
            i = reader.ends.get(i, end) + 1
        elif ch in ";\n":
            return i
        else:
            i += 1
    return end


def _split_top(masked: str, at: int, stop: int, ends: dict[int, int]) -> tuple[str, int]:
    """A field's head after its name split at its first '=' outside brackets (not '=>'): its
    type annotation, and the offset of its value (-1 for none)."""
    i = at
    while i < stop:
        ch = masked[i]
        if ch in "([{":
            i = ends.get(i, stop) + 1
            continue
        if ch == "=" and masked[i + 1:i + 2] != ">" and masked[i - 1:i] not in ("=", "!", "<", ">"):
            return masked[at:i].lstrip(" \t:"), i + 1
        i += 1
    return masked[at:stop].lstrip(" \t:"), -1


def _function_value(masked: str, ends: dict[int, int], value: int, stop: int) -> bool:
    """Whether a field's value (from offset `value`, -1 for none) is a function."""
    m = _TS_FUNCTION_VALUE.match(masked, value, stop) if value >= 0 else None
    if m is None:
        return False
    if m.group(1):
        return True
    close = ends.get(m.end() - 1, len(masked))
    return _ARROW_AFTER.match(masked, close + 1) is not None


def _function_type(typed: str) -> bool:
    """Whether a type annotation is a function type ("(value: T) => void")."""
    text = typed.strip()
    if not text.startswith("(") and not text.startswith("<"):
        return False
    depth = 0
    for i, ch in enumerate(text):
        if ch in "(<":
            depth += 1
        elif ch == ")" or (ch == ">" and text[i - 1] != "="):
            depth -= 1
            if depth == 0 and ch == ")":
                return text[i + 1:].lstrip().startswith("=>")
    return False
