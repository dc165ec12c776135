"""Symbols of source files for the API documentation tools: classes (and their kin:
structs, interfaces, traits, enums), functions and methods with signature, line, doc comment
and bases. Python is read with `ast`; brace languages with patterns run over a copy of the
source whose comments and strings are blanked, so braces and keywords inside them never count.
The members of Java, JavaScript and TypeScript types are read from each body's structure
(bodies.py) once its type's head is found here.

Extraction runs in time linear in the source: every repeat in the patterns is possessive or
bounded and never overlaps the repeat beside it, so a match attempt cannot backtrack without
end; lines longer than _MAX_LINE are blanked (their braces kept); and line numbers, doc comments,
enclosing classes and block ends are found by single passes instead of a rescan per symbol."""

import ast
import bisect
import re
import time

from . import bodies

_MAX_SIGNATURE = 300
_MAX_DOC = 2000
_MAX_LINE = 1000  # longer lines are generated or minified code, not declarations
_MAX_DOC_LINES = 200
_BUDGET_S = 10.0  # a file still unfinished after this keeps the symbols found so far
_SLICE = 1 << 16  # characters searched by one call into the regex engine
_OVERLAP = 1 << 13  # longer than any match


def extract(language: str, source: str) -> list[dict]:
    try:
        if language == "python":
            try:
                return _python(source)
            except (SyntaxError, ValueError, RecursionError):
                # Newer syntax than this interpreter reads ("class Box[T]:", "type X = ..."),
                # or Python 2: the declarations are still read, line by line.
                return _python_lines(source)
        if language in _BRACE_RULES:
            return _brace(language, source)
    except (SyntaxError, ValueError, RecursionError):
        return []
    return []


def without_comments_and_strings(source: str, language: str) -> str:
    """The source with its comments and string literals blanked (offsets kept), in linear
    time."""
    return _mask(source, language, _Lines(source))


# --- Python ----------------------------------------------------------------------------

def _python(source: str) -> list[dict]:
    tree = ast.parse(source)
    out: list[dict] = []

    def signature(node) -> str:
        prefix = "async def " if isinstance(node, ast.AsyncFunctionDef) else "def "
        text = f"{prefix}{node.name}({ast.unparse(node.args)})"
        if node.returns is not None:
            text += f" -> {ast.unparse(node.returns)}"
        return text

    def walk(body, parent: str):
        for node in body:
            if isinstance(node, ast.ClassDef):
                bases = [ast.unparse(b) for b in node.bases]
                out.append({"kind": "class", "name": node.name, "parent": parent,
                            "bases": bases, "line": node.lineno,
                            "signature": f"class {node.name}" + (f"({', '.join(bases)})" if bases else ""),
                            "doc": (ast.get_docstring(node) or "")[:_MAX_DOC]})
                walk(node.body, node.name)
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                kind = "method" if parent else "function"
                decorators = {ast.unparse(d) for d in node.decorator_list}
                if parent and "property" in decorators:
                    kind = "property"
                out.append({"kind": kind, "name": node.name, "parent": parent, "bases": [],
                            "line": node.lineno, "signature": signature(node)[:_MAX_SIGNATURE],
                            "doc": (ast.get_docstring(node) or "")[:_MAX_DOC]})
            elif parent and isinstance(node, (ast.Assign, ast.AnnAssign)):
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                for target in targets:
                    if isinstance(target, ast.Name):
                        out.append({"kind": "attribute", "name": target.id, "parent": parent,
                                    "bases": [], "line": node.lineno,
                                    "signature": ast.unparse(node)[:_MAX_SIGNATURE], "doc": ""})
            elif isinstance(node, (ast.Assign, ast.AnnAssign)):
                kind = _python_type_kind(node)
                target = node.targets[0] if isinstance(node, ast.Assign) else node.target
                if kind and isinstance(target, ast.Name):
                    out.append({"kind": kind, "name": target.id, "parent": "", "bases": [],
                                "line": node.lineno,
                                "signature": ast.unparse(node)[:_MAX_SIGNATURE], "doc": ""})
            elif isinstance(node, (ast.If, ast.Try, ast.With, ast.AsyncWith)) or \
                    type(node).__name__ == "TryStar":
                # Definitions under "if TYPE_CHECKING:", "try: ... except ImportError:" and the
                # like are the module's (or class's) own.
                for block in ("body", "orelse", "finalbody"):
                    walk(getattr(node, block, []), parent)
                for handler in getattr(node, "handlers", []):
                    walk(handler.body, parent)

    walk(tree.body, "")
    return out


_PY_LINE = re.compile(
    r"(?m)^([ \t]*+)(?:(class)[ \t]++([A-Za-z_]\w*+)[ \t]*+(?:\[[^\]\n]{0,200}+\])?+"
    r"(?:\(([^()\n]{0,400}+)\))?+[ \t]*+:"
    r"|(?:async[ \t]++)?+def[ \t]++([A-Za-z_]\w*+)[ \t]*+(?:\[[^\]\n]{0,200}+\])?+\("
    r"|type[ \t]++([A-Za-z_]\w*+)[ \t]*+(?:\[[^\]\n]{0,200}+\])?+[ \t]*+=)")


def _python_lines(source: str) -> list[dict]:
    """Classes, functions, methods and type aliases of a source that does not parse, found by
    their lines; a class holds what is indented below it, a function's body is its own."""
    lines = _Lines(source)
    out: list[dict] = []
    # (indent, class name or "" for a function) of the blocks open at a line
    blocks: list[tuple[int, str]] = []
    for m in _PY_LINE.finditer(source):
        indent = len(m.group(1).expandtabs())
        while blocks and blocks[-1][0] >= indent:
            blocks.pop()
        if blocks and not blocks[-1][1]:
            blocks.append((indent, ""))  # local to a function: neither kept nor a parent
            continue
        parent = blocks[-1][1] if blocks else ""
        end = source.find("\n", m.end())
        text = source[m.start():len(source) if end < 0 else end].strip().rstrip(":")
        line = lines.number(m.start(1) + len(m.group(1)))
        if m.group(2):
            bases = [b.strip() for b in (m.group(4) or "").split(",")
                     if re.fullmatch(r"\s*[A-Za-z_][\w.]*\s*", b)]
            out.append({"kind": "class", "name": m.group(3), "parent": parent, "bases": bases,
                        "line": line, "signature": text[:_MAX_SIGNATURE], "doc": ""})
            blocks.append((indent, m.group(3)))
        elif m.group(5):
            blocks.append((indent, ""))
            out.append({"kind": "method" if parent else "function", "name": m.group(5),
                        "parent": parent, "bases": [], "line": line,
                        "signature": text[:_MAX_SIGNATURE], "doc": ""})
        elif not indent:
            out.append({"kind": "alias", "name": m.group(6), "parent": "", "bases": [],
                        "line": line, "signature": text[:_MAX_SIGNATURE], "doc": ""})
    return out


_TYPE_FACTORIES = {"NewType": "alias", "namedtuple": "class", "NamedTuple": "class",
                   "TypedDict": "class"}


def _python_type_kind(node) -> str:
    """The kind of type a module-level assignment makes ("Alias: TypeAlias = ...",
    "UserId = NewType(...)", "Point = namedtuple(...)"), or "" for a plain variable."""
    if isinstance(node, ast.AnnAssign):
        annotation = ast.unparse(node.annotation)
        return "alias" if annotation.split(".")[-1] == "TypeAlias" else ""
    call = node.value
    if len(node.targets) != 1 or not isinstance(call, ast.Call):
        return ""
    name = ast.unparse(call.func).split(".")[-1]
    return _TYPE_FACTORIES.get(name, "")


# --- brace languages -------------------------------------------------------------------

_KEYWORDS = frozenset(
    "if for while switch return sizeof catch else do new delete throw case typeof await "
    "using namespace template typedef static_assert decltype alignof match loop".split())

# Type parameters with up to two levels of nesting ("<K, List<V>>"), possessive throughout.
_GENERIC = r"<(?:[^<>{};]|<(?:[^<>{};]|<[^<>{};]{0,60}+>){0,60}+>){0,150}+>"

# What may stand between "class" and its name, or before a declaration: an export macro
# ("LIB_API", "API_MACRO("default")"), a standard attribute, alignas, __declspec, __attribute__.
_C_MACRO = r"[A-Z_][A-Z0-9_]*+\b(?:\s*+\([^()\n]{0,200}+\))?+"
_C_ATTRIBUTE = (r"(?:\[\[[^\[\]\n]{0,200}+\]\]|alignas\s*+\([^()\n]{0,100}+\)"
                r"|__declspec\s*+\([^()\n]{0,100}+\)"
                r"|__attribute__\s*+\(\((?:[^()\n]|\([^()\n]{0,100}+\)){0,200}+\)\))")
_C_CLASS = re.compile(
    r"(?m)^[ \t]*+(?:" + _C_MACRO + r"\s++)?(?:template\s*+" + _GENERIC + r"\s*+)?"
    r"(?:typedef\s++)?(class|struct|union|enum(?:\s++(?:class|struct))?)\s++"
    r"(?:(?:" + _C_ATTRIBUTE + r"|" + _C_MACRO + r")\s*+){0,3}"
    r"([A-Za-z_]\w*+)\s*+(?:final\s*+)?(?::(?!:)([^{;]{0,400}+))?\{")
# "typedef struct { ... } name;": the name follows the body.
_C_TYPEDEF_BODY = re.compile(
    r"(?m)^[ \t]*+typedef\s++(struct|union|enum)\s*+(?:" + _C_ATTRIBUTE + r"\s*+)?"
    r"([A-Za-z_]\w*+\s*+)?\{")
_C_AFTER_BODY = re.compile(r"\}\s*+(?:" + _C_ATTRIBUTE + r"\s*+)?\**+\s*+([A-Za-z_]\w*+)\s*+[;,\[]")
# "typedef int level_t;", "typedef struct node *node_ptr;", "typedef void (*done_fn)(int);",
# "using handle = std::shared_ptr<T>;"
_C_TYPEDEF = re.compile(
    r"(?m)^[ \t]*+typedef\s++(?:[\w:<>,]++[ \t*&]++){1,8}([A-Za-z_]\w*+)\s*+"
    r"(?:\[[^\]\n]{0,50}+\]\s*+)?;"
    r"|^[ \t]*+typedef\s++[^;{}()]{1,200}+\(\s*+(?:[A-Za-z_]\w*+\s*+)?\*\s*+([A-Za-z_]\w*+)\s*+\)"
    r"\s*+\([^;{}]{0,300}+;"
    r"|^[ \t]*+(?:template\s*+" + _GENERIC + r"\s*+)?using\s++([A-Za-z_]\w*+)\s*+"
    r"(?:" + _C_ATTRIBUTE + r"\s*+)?=[^;{}]{1,300}+;")
# The words before the name alternate with their separators ("const std::string& name"): the
# two classes share no character, so the name is found after at most one try per word.
_C_FUNC = re.compile(
    r"(?m)^[ \t]*+(?:template\s*+<[^>{};]{0,300}+>\s*+)?"
    r"((?:[\w:<>,\[\]]++[ \t*&]++){0,8})"
    r"(~?[A-Za-z_]\w*+(?:::~?[A-Za-z_]\w*+)*+)\s*+"
    r"\(([^;{}()]{0,300}+(?:\([^()]{0,200}+\)[^;{}()]{0,300}+){0,4}+)\)\s*+"
    r"((?:(?:const|noexcept|override|final|volatile|&&?|->\s*+[\w:<>*&]++(?:[ \t]++[\w:<>*&]++)"
    r"{0,6}+)\s*+){0,8}+)"
    r"(\{|;|=\s*+0\s*+;|=\s*+default\s*+;|=\s*+delete\s*+;|:)")
# Blocks that hold declarations besides the class bodies _C_CLASS finds: namespaces, linkage
# blocks, and class heads it does not read (specializations such as "struct P<M, false> {").
_C_SCOPE = re.compile(r'\bnamespace\b[\w: \t\n]{0,200}+\{|\bextern\s*+"[^"\n]{0,20}+"\s*+\{'
                      r'|\b(?:class|struct|union)\b[^;{}()=]{0,400}+\{')
_NOT_TYPES = frozenset("return else new delete throw case goto co_return co_await".split())
_BUILTIN_TYPES = frozenset(
    "void bool char wchar_t char8_t char16_t char32_t short int long float double signed "
    "unsigned auto size_t ssize_t ptrdiff_t".split())
_LITERAL = re.compile(r"\s*+(?:[-+]?\.?\d|[\"']|(?:true|false|nullptr|NULL)\b)")
_EXPRESSION = re.compile(r"->|[-+/%!|^?~.]|==")
_IDENTIFIER = re.compile(r"(?:::\s*+)?[A-Za-z_]\w*+(?:\s*+::\s*+[A-Za-z_]\w*+)*+")
_FUNCTION_ONLY = frozenset("void virtual explicit friend".split())
_MAX_NESTING = 8  # template argument levels read in a parameter
_POINTER_MARKS = str.maketrans("", "", "*& \t\n")


def _top_level_split(text: str, sep: str) -> list[str]:
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "<([{":
            depth += 1
        elif ch in ">)]}":
            depth = max(0, depth - 1)
        elif ch == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def _parameters(params: str) -> list[str]:
    """The parameters of a list, each without its default value."""
    if not params.strip():
        return []
    return [_top_level_split(p, "=")[0].strip() for p in _top_level_split(params, ",")]


def _has_literal_argument(params: str) -> bool:
    return any(_LITERAL.match(p) for p in _parameters(params))


def _is_parameter(param: str, single_words: bool) -> bool:
    """Whether a parameter reads as a declaration (a type, a type and a name) rather than an
    argument expression. A lone word counts when single_words is set, else only when it is
    a built-in or qualified type name."""
    if param in ("void", "...") or not param:
        return True
    if _LITERAL.match(param):
        return False
    text = param.replace("...", " ")
    if "(" in text:  # a function pointer: "void (*done)(int)"
        return re.search(r"\(\s*+[*&^]", text) is not None
    for _ in range(_MAX_NESTING):  # template arguments hold anything; they only say "a type"
        if "<" not in text:
            break
        shorter = re.sub(r"<[^<>]*+>", " T ", text)
        if shorter == text:
            return False
        text = shorter
    else:
        return False
    text = re.sub(r"\[[^\]]{0,100}+\]", " ", text)
    if _EXPRESSION.search(text) or not _IDENTIFIER.match(text):
        return False
    words = _IDENTIFIER.findall(text)
    if _IDENTIFIER.sub("", text).translate(_POINTER_MARKS):
        return False
    if len(words) >= 2 or re.search(r"[*&]", text) or param.count("<"):
        return True
    return single_words or words[0] in _BUILTIN_TYPES or "::" in words[0]


def _declares(returns: str, name: str, params: str, in_class: str, qualified: bool) -> bool:
    """Whether a match ending in ";" is a declaration ("void set_pattern(std::string p);")
    rather than a call statement or a variable set up by a constructor call."""
    if qualified or _has_literal_argument(params):
        return False
    if in_class:
        # A class body holds no statements: with a return type it declares a method; without
        # one only constructors and destructors are declared, the rest are macro calls.
        return bool(returns) or name.lstrip("~") == in_class
    if not returns:
        return False
    function_only = bool(_FUNCTION_ONLY.intersection(re.findall(r"\w+", returns)))
    return all(_is_parameter(p, function_only) for p in _parameters(params))


_JAVA_CLASS = re.compile(
    r"(?m)^[ \t]*+(?:@(?!interface\b)\w++(?:\([^)\n]{0,200}+\))?\s*+)*+"
    r"(?:(?:public|private|protected|abstract|final|static|sealed|non-sealed|strictfp)\s++)*+"
    r"(class|interface|enum|record|@interface)\s++([A-Za-z_]\w*+)([^{;]{0,400}+)\{")
_JS_CLASS = re.compile(
    r"(?m)^[ \t]*+(?:export\s++)?+(?:default\s++)?+(?:declare\s++)?+(?:abstract\s++|const\s++)?+"
    r"(class|interface|enum)\s++(?!(?:extends|implements)\b)([A-Za-z_$][\w$]*+)([^{;]{0,400}+)\{")
_TS_ALIAS = re.compile(
    r"(?m)^[ \t]*+(?:export\s++)?+(?:declare\s++)?+type\s++([A-Za-z_$][\w$]*+)\s*+"
    r"(?:" + _GENERIC + r")?\s*+=")
# Function heads up to their parameter list's "(": the list itself is read by its brackets, so
# function-typed parameters and lists over several lines are read whole.
_JS_FUNCTION = re.compile(
    r"(?m)^[ \t]*+(?:export\s++)?+(?:default\s++)?+(?:declare\s++)?+(?:async\s++)?+"
    r"function\s*+\*?\s*+([A-Za-z_$][\w$]*+)\s*+(?:" + _GENERIC + r")?\s*+\(")
_JS_ARROW = re.compile(
    r"(?m)^[ \t]*+(?:export\s++)?+(?:const|let|var)\s++([A-Za-z_$][\w$]*+)\s*+"
    r"(?::[^=\n]{0,200}+)?=\s*+(?:async\s*+)?+(?:" + _GENERIC + r"\s*+)?\(")
_ARROW = re.compile(r"\s*+(?::[^=;{}]{0,200}+)?=>")
# "type X struct {", "type Directive int", "type Handler func(...)", "type Alias = Other", alone
# or in a "type ( ... )" group.
_GO_TYPE = re.compile(r"(?m)^type[ \t]++(?=[A-Za-z_])|^type[ \t]*+\(")
_GO_SPEC = re.compile(
    r"([A-Za-z_]\w*+)(?:\[[^\]\n]{0,200}+\])?[ \t]++(=[ \t]*+)?+"
    r"(?:(struct|interface)[ \t]*+\{|[^\s{][^\n]{0,300}+)")
_GO_GROUP_END = re.compile(r"(?m)^\)")
_GO_ENTRY = re.compile(r"(?m)^[ \t]++(?=[A-Za-z_])")
# Inside an interface or struct body: a method ("Read(p []byte) (int, error)") or an embedded
# type ("io.Reader", "*Base").
_GO_MEMBER = re.compile(
    r"(?m)^[ \t]++(?:([A-Za-z_]\w*+)[ \t]*+\("
    r"|\*?([A-Za-z_][\w.]*+)(?:\[[^\]\n]{0,100}+\])?[ \t]*+$)")
_GO_FUNC = re.compile(
    r"(?m)^func\s++(?:\(\s*+(?:\w++\s++)?\*?([A-Za-z_]\w*+)(?:\[[^\]\n]{0,100}+\])?\s*+\)\s*+)?"
    r"([A-Za-z_]\w*+)\s*+(?:\[[^\]\n]{0,200}+\])?\(([^)]{0,500}+)\)([^{\n]{0,300}+)\{")
_RUST_TYPE = re.compile(
    r"(?m)^[ \t]*+(?:pub(?:\([^)\n]{0,100}+\))?\s++)?(?:unsafe\s++)?(?:auto\s++)?"
    r"(struct|enum|trait|union)\s++"
    r"([A-Za-z_]\w*+)(?:" + _GENERIC + r")?\s*+(?::([^{;]{0,300}+))?"
    r"(?:where\b[^{;]{0,300}+)?([{;(])")
_RUST_ALIAS = re.compile(
    r"(?m)^[ \t]*+(?:pub(?:\([^)\n]{0,100}+\))?\s++)?type\s++([A-Za-z_]\w*+)"
    r"(?:" + _GENERIC + r")?\s*+=[^;{}]{1,300}+;")
_RUST_IMPL = re.compile(
    r"(?m)^[ \t]*+(?:unsafe\s++)?impl(?:" + _GENERIC + r")?\s++"
    r"(?:([\w:]++)(?:" + _GENERIC + r")?\s++for\s++)?([A-Za-z_]\w*+)(?:" + _GENERIC + r")?"
    r"\s*+(?:where[^{]{0,300}+)?\{")
_RUST_FUNC = re.compile(
    r"(?m)^[ \t]*+(?:pub(?:\([^)\n]{0,100}+\))?\s++)?(?:const\s++)?(?:async\s++)?(?:unsafe\s++)?"
    r"(?:extern\s++\"[^\"\n]{0,50}+\"\s++)?fn\s++([A-Za-z_]\w*+)\s*+(?:" + _GENERIC + r")?\s*+"
    r"\(([^)]{0,500}+)\)([^{;]{0,300}+)[{;]")

_BRACE_RULES = {"c", "cpp", "java", "javascript", "typescript", "go", "rust"}
_SPECIAL = re.compile(r"//|/\*|[\"'`]")
_LIFETIME = re.compile(r"'(?:\\.|[^\\'])'")
_NOT_BRACE = re.compile(r"[^{};]+")


def _mask(source: str, language: str, lines: "_Lines") -> str:
    """Comments and string literals blanked to spaces, keeping every offset and newline; then
    every line longer than _MAX_LINE blanked except its braces and semicolons."""
    out = list(source)
    n = len(source)
    quotes = "\"'`" if language in ("javascript", "typescript", "go") else "\"'"
    i = 0
    while i < n:
        found = _SPECIAL.search(source, i)
        if found is None:
            break
        i = found.start()
        ch = source[i]
        if source.startswith("//", i):
            end = source.find("\n", i)
            end = n if end < 0 else end
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
        elif ch in quotes:
            if language == "rust" and ch == "'" and not _LIFETIME.match(source, i, i + 5):
                i += 1  # a lifetime, not a character literal
                continue
            end = i + 1
            while end < n and source[end] != ch:
                if source[end] == "\\":
                    end += 1
                elif source[end] == "\n" and ch != "`":
                    break
                end += 1
            end = min(end + 1, n)
            for k in range(i + 1, end - 1):
                if out[k] != "\n":
                    out[k] = " "
            i = end
            continue
        else:  # a quote character this language does not use
            i += 1
            continue
        for k in range(i, end):
            if out[k] != "\n":
                out[k] = " "
        i = end
    for start, line in zip(lines.starts, lines.lines):
        if len(line) > _MAX_LINE:
            kept = _NOT_BRACE.sub(lambda m: " " * len(m.group()), "".join(out[start:start + len(line)]))
            out[start:start + len(line)] = kept
    return "".join(out)


def _block_ends(masked: str) -> dict[int, int]:
    """The offset of the '}' closing each '{' (the end of the text for one never closed)."""
    ends: dict[int, int] = {}
    stack: list[int] = []
    for m in re.finditer(r"[{}]", masked):
        if m.group() == "{":
            stack.append(m.start())
        elif stack:
            ends[stack.pop()] = m.start()
    for start in stack:
        ends[start] = len(masked)
    return ends


class _Lines:
    """Line numbers and the lines above a position, from one pass over the source."""

    def __init__(self, source: str):
        self.lines = source.split("\n")
        self.starts = [0]
        for line in self.lines[:-1]:
            self.starts.append(self.starts[-1] + len(line) + 1)

    def number(self, pos: int) -> int:
        return bisect.bisect_right(self.starts, pos)

    def doc_before(self, pos: int) -> str:
        """The comment block right above a declaration (///, //, /** */)."""
        index = self.number(pos) - 1  # the declaration's own line
        floor = max(0, index - _MAX_DOC_LINES)
        block: list[str] = []
        in_block = False
        while index > floor:
            index -= 1
            raw = self.lines[index].strip()
            if in_block:
                block.append(raw)
                if raw.startswith("/*"):
                    break
                continue
            if raw.endswith("*/"):
                in_block = True
                block.append(raw)
                if raw.startswith("/*"):
                    break
                continue
            if raw.startswith("//"):
                block.append(raw)
                continue
            if raw.startswith("@") or raw.startswith("#["):
                continue  # annotations and attributes sit between a doc comment and its item
            break
        cleaned = []
        for raw in reversed(block):
            raw = re.sub(r"^(/\*\*?|\*/|\*|///?|//!)\s?", "", raw)
            raw = re.sub(r"\*/$", "", raw).rstrip()
            cleaned.append(raw)
        return "\n".join(cleaned).strip()[:_MAX_DOC]


class _Scopes:
    """The innermost class-like body around positions asked for in increasing order. Bodies
    come from matched braces, so two of them are nested or apart, never overlapping."""

    def __init__(self, scopes: list[tuple[int, int, str]]):
        self.pending = sorted(scopes)
        self.next = 0
        self.open: list[tuple[int, int, str]] = []

    def at(self, pos: int) -> str:
        while self.next < len(self.pending) and self.pending[self.next][0] < pos:
            scope = self.pending[self.next]
            self.next += 1
            while self.open and self.open[-1][1] < scope[0]:
                self.open.pop()
            self.open.append(scope)
        while self.open and self.open[-1][1] <= pos:
            self.open.pop()
        return self.open[-1][2] if self.open else ""


def _squash(text: str) -> str:
    return " ".join(text[:_MAX_SIGNATURE * 4].split())[:_MAX_SIGNATURE]


def _split_bases(text: str | None) -> list[str]:
    if not text:
        return []
    text = re.sub(r"\b(public|private|protected|virtual)\b", " ", text)
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        if ch in ",+" and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += ch
    parts.append(current)
    out = []
    for part in parts:
        name = re.sub(r"<.*", "", part, flags=re.S).strip()
        if name and re.fullmatch(r"[\w.:$]+", name) and name not in ("Send", "Sync", "Sized"):
            out.append(name)
    return out


def _skip_type_parameters(header: str) -> str:
    """A class header without the type parameter list that opens it ("<T extends X>")."""
    text = header.lstrip()
    if not text.startswith("<"):
        return header
    depth = 0
    for i, ch in enumerate(text):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
            if depth == 0:
                return text[i + 1:]
    return ""


def _header_bases(header: str) -> list[str]:
    """The bases named after "extends" and "implements" in a class header."""
    parts = re.split(r"\b(extends|implements)\b", _skip_type_parameters(header))
    bases: list[str] = []
    for i in range(1, len(parts) - 1, 2):
        bases += _split_bases(re.sub(r"[({].*", "", parts[i + 1], flags=re.S))
    return bases


def _function_end(masked: str, ends: dict[int, int], paren: int) -> tuple[int, bool]:
    """Where a function's head ends, given its parameter list's "(": at its body's "{" (a
    definition) or its ";" (a declaration, as in an overload); -1 when neither follows. A block
    right before another one is an object return type ("): { ok: boolean } {")."""
    i, end = ends.get(paren, len(masked)) + 1, len(masked)
    limit = min(end, i + _MAX_SIGNATURE * 2)
    while i < limit:
        ch = masked[i]
        if ch == ";":
            return i, False
        if ch == "{":
            after = ends.get(i, end) + 1
            if masked[after:after + 200].lstrip().startswith("{"):
                i = after
                continue
            return i, True
        i = ends.get(i, i) + 1 if ch in "([" else i + 1
    return -1, False


def _matches(pattern: re.Pattern, masked: str, deadline: float):
    """pattern.finditer over masked, a slice at a time. The regex engine keeps the interpreter
    lock for a whole call, so each call covers a bounded stretch and the service's other
    threads run between them. Past the deadline the search stops, keeping what was found."""
    n = len(masked)
    start = 0
    while start < n and time.monotonic() < deadline:
        end = masked.find("\n", min(start + _SLICE, n))
        end = n if end < 0 else end + 1
        for m in pattern.finditer(masked, start, min(n, end + _OVERLAP)):
            if m.start() >= end:
                break
            yield m
        start = end


def _brace(language: str, source: str) -> list[dict]:
    lines = _Lines(source)
    masked = _mask(source, language, lines)
    block_ends = _block_ends(masked)
    deadline = time.monotonic() + _BUDGET_S
    symbols: list[dict] = []
    scopes: list[tuple[int, int, str]] = []  # (start, end, type name) of class-like bodies

    def add(kind, name, parent, bases, pos, signature, definition=True):
        symbols.append({"kind": kind, "name": name, "parent": parent, "bases": bases,
                        "line": lines.number(pos), "signature": _squash(signature),
                        "doc": lines.doc_before(pos), "definition": definition})

    def body(brace: int, name: str):
        scopes.append((brace, block_ends.get(brace, len(masked)), name))

    def member(parent: str):
        """What the body readers call for each member of `parent`."""
        def found(kind, name, pos, start, stop, definition, head):
            symbols.append({"kind": kind, "name": name, "parent": parent, "bases": [],
                            "line": lines.number(pos), "signature": _squash(source[start:stop]),
                            "doc": lines.doc_before(head), "definition": definition})
        return found

    if language in ("c", "cpp"):
        for m in _matches(_C_CLASS, masked, deadline):
            kind = "enum" if m.group(1).startswith("enum") else ("struct" if m.group(1) in ("struct", "union") else "class")
            brace = m.end() - 1
            body(brace, m.group(2))
            # An enum's ": uint8_t" is its underlying type, not a base.
            bases = [] if kind == "enum" else _split_bases(m.group(3))
            add(kind, m.group(2), "", bases, m.start(2), source[m.start():m.end() - 1])
        for m in _matches(_C_TYPEDEF_BODY, masked, deadline):
            brace = m.end() - 1
            after = _C_AFTER_BODY.match(masked, block_ends.get(brace, len(masked)))
            if after is None:
                continue
            tag, name = (m.group(2) or "").strip(), after.group(1)
            if tag == name:
                continue  # "typedef struct P {...} P;": the head already gave it
            # The whole declaration when short, so that code search finds it as written.
            # It keeps its ";": a head followed by one reads as a forward declaration.
            signature = " ".join(source[m.start():after.end()].split())
            if len(signature) > _MAX_SIGNATURE:
                signature = f"{source[m.start():brace].strip()} {{...}} {name}"
            if tag:
                add("alias", name, "", [], after.start(1), signature)
            else:
                body(brace, name)
                kind = "struct" if m.group(1) == "union" else m.group(1)
                add(kind, name, "", [], m.start(), signature)
        enclosing = _Scopes(scopes)
        # Every other block is a function body or an initializer: no declaration lives there,
        # so what looks like one inside is a call or a local variable. A block never closed
        # (two heads of one body under #if and #else) is not taken to hold the rest of the file.
        scope_braces = {start for start, _, _ in scopes}
        scope_braces.update(m.end() - 1 for m in _matches(_C_SCOPE, masked, deadline))
        statements = _Scopes([(start, end, "" if start in scope_braces else "body")
                              for start, end in block_ends.items()
                              if start in scope_braces or end < len(masked)])
        for m in _matches(_C_FUNC, masked, deadline):
            name, returns, params = m.group(2), (m.group(1) or "").strip(), m.group(3)
            if name.split("::")[-1] in _KEYWORDS or returns.split(" ")[-1] in _NOT_TYPES:
                continue
            if statements.at(m.start(2)):
                continue
            # The class whose body holds the match ("" at file scope); a qualified name
            # below gives the parent instead.
            in_class = parent = enclosing.at(m.start(2))
            if "::" in name:
                parent, name = name.rsplit("::", 1)[0].split("::")[-1], name.rsplit("::", 1)[1]
            terminator = m.group(5)
            # "= default" and "= delete" define the function (as the compiler's, or as none).
            definition = terminator in ("{", ":") or terminator.rstrip(" \t\n;").endswith(
                ("default", "delete"))
            if definition:
                if terminator == ":" and not parent:
                    continue
                if _has_literal_argument(params):
                    continue  # a macro call with a block, not a function
            elif not _declares(returns, name, params, in_class,
                               qualified="::" in m.group(2)):
                continue
            kind = "method" if parent else "function"
            add(kind, name, parent, [], m.start(2), source[m.start():m.end() - len(terminator)],
                definition)
        # Type names at file or namespace scope; those inside classes and functions are local.
        class_braces = {start for start, _, _ in scopes}
        outside = _Scopes([(start, end, "inner") for start, end in block_ends.items()
                           if start in class_braces
                           or (start not in scope_braces and end < len(masked))])
        for m in _matches(_C_TYPEDEF, masked, deadline):
            group = next(g for g in (1, 2, 3) if m.group(g))
            if outside.at(m.start(group)):
                continue
            add("alias", m.group(group), "", [], m.start(group), source[m.start():m.end()])
    elif language == "java":
        ends = bodies.pairs(masked)
        for m in _matches(_JAVA_CLASS, masked, deadline):
            brace = m.end() - 1
            # An annotation type ("@interface") is an interface of its own kind.
            kind, name = m.group(1).lstrip("@"), m.group(2)
            add(kind, name, "", _header_bases(m.group(3)), m.start(2), source[m.start():brace])
            bodies.java(masked, ends, brace, name, kind, member(name))
    elif language in ("javascript", "typescript"):
        ends = bodies.pairs(masked)
        for m in _matches(_JS_CLASS, masked, deadline):
            brace = m.end() - 1
            body(brace, m.group(2))
            add(m.group(1), m.group(2), "", _header_bases(m.group(3)), m.start(2),
                source[m.start():brace])
            if m.group(1) != "enum":
                bodies.typescript(masked, ends, brace, member(m.group(2)))
        if language == "typescript":
            inside = _Scopes(scopes)
            for m in _matches(_TS_ALIAS, masked, deadline):
                if not inside.at(m.start(1)):
                    end = masked.find("\n", m.end())
                    add("alias", m.group(1), "", [], m.start(1),
                        source[m.start():len(source) if end < 0 else end].strip().rstrip("{"))
        for m in _matches(_JS_FUNCTION, masked, deadline):
            stop, definition = _function_end(masked, ends, m.end() - 1)
            if stop >= 0:
                add("function", m.group(1), "", [], m.start(1), source[m.start():stop],
                    definition)
        for m in _matches(_JS_ARROW, masked, deadline):
            close = ends.get(m.end() - 1, len(masked))
            arrow = _ARROW.match(masked, close + 1)
            if arrow is not None:
                add("function", m.group(1), "", [], m.start(1), source[m.start():arrow.end()])
    elif language == "go":
        def go_type(at: int, head: int) -> int:
            """Adds the type whose spec starts at `at` (its declaration's text from `head`);
            gives the offset where reading goes on."""
            line_end = masked.find("\n", at)
            line_end = len(masked) if line_end < 0 else line_end
            m = _GO_SPEC.match(masked, at, line_end)
            if m is None:
                return line_end
            name = m.group(1)
            if m.group(3):
                brace = m.end() - 1
                end = block_ends.get(brace, len(masked))
                bases: list[str] = []
                add(m.group(3), name, "", bases, m.start(1), source[head:brace])
                for member in _GO_MEMBER.finditer(masked, brace + 1, end):
                    if member.group(1) and m.group(3) == "interface":
                        stop = masked.find("\n", member.start(1), end)
                        add("method", member.group(1), name, [], member.start(1),
                            source[member.start(1):end if stop < 0 else stop], False)
                    elif member.group(2):
                        bases.append(member.group(2).split(".")[-1])
                return end
            add("alias" if m.group(2) else "type", name, "", [], m.start(1),
                source[head:line_end].strip())
            # A type spread over lines ("map[string]struct {") is read past as a whole.
            return max([line_end] + [block_ends.get(i, line_end) for i in range(at, line_end)
                                     if masked[i] == "{"])

        for m in _matches(_GO_TYPE, masked, deadline):
            if not m.group().rstrip().endswith("("):
                go_type(m.end(), m.start())
                continue
            close = _GO_GROUP_END.search(masked, m.end())
            end = close.start() if close else len(masked)
            at = m.end()
            while at < end:
                entry = _GO_ENTRY.search(masked, at, end)
                if entry is None:
                    break
                at = go_type(entry.end(), entry.end()) + 1
        for m in _matches(_GO_FUNC, masked, deadline):
            parent = m.group(1) or ""
            add("method" if parent else "function", m.group(2), parent, [], m.start(2),
                source[m.start():m.end() - 1])
    elif language == "rust":
        types: dict[str, dict] = {}
        for m in _matches(_RUST_TYPE, masked, deadline):
            supertraits = re.split(r"\bwhere\b", m.group(3) or "")[0]
            add(m.group(1), m.group(2), "", _split_bases(supertraits), m.start(2),
                source[m.start():m.end() - 1])
            types[m.group(2)] = symbols[-1]
            if m.group(1) == "trait" and m.group(4) == "{":
                body(m.end() - 1, m.group(2))
        for m in _matches(_RUST_IMPL, masked, deadline):
            body(m.end() - 1, m.group(2))
            trait = (m.group(1) or "").split("::")[-1]
            if trait and m.group(2) in types and trait not in types[m.group(2)]["bases"]:
                types[m.group(2)]["bases"].append(trait)
        # Associated types ("type Item = u8;" in a trait or impl) belong to their block.
        inside = _Scopes(scopes)
        for m in _matches(_RUST_ALIAS, masked, deadline):
            if not inside.at(m.start(1)):
                add("alias", m.group(1), "", [], m.start(1), source[m.start():m.end()])
        enclosing = _Scopes(scopes)
        for m in _matches(_RUST_FUNC, masked, deadline):
            parent = enclosing.at(m.start(1))
            add("method" if parent else "function", m.group(1), parent, [], m.start(1),
                source[m.start():m.end() - 1], masked[m.end() - 1] == "{")
    return symbols
