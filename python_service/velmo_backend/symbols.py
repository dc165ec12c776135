"""Symbols of source files for the API documentation tools: classes (and their kin:
structs, interfaces, traits, enums), functions and methods with signature, line, doc comment
and bases. Python is read with `ast`; brace languages with patterns run over a copy of the
source whose comments and strings are blanked, so braces and keywords inside them never count."""

import ast
import re

_MAX_SIGNATURE = 300
_MAX_DOC = 2000


def extract(language: str, source: str) -> list[dict]:
    try:
        if language == "python":
            return _python(source)
        if language in _BRACE_RULES:
            return _brace(language, source)
    except (SyntaxError, ValueError, RecursionError):
        return []
    return []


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

    walk(tree.body, "")
    return out


# --- brace languages -------------------------------------------------------------------

_KEYWORDS = frozenset(
    "if for while switch return sizeof catch else do new delete throw case typeof await "
    "using namespace template typedef static_assert decltype alignof match loop".split())

_C_CLASS = re.compile(
    r"(?m)^[ \t]*(?:template\s*<[^>{};]*>\s*)?(?:typedef\s+)?(class|struct|union|enum(?:\s+class)?)"
    r"\s+(?:[A-Z_][A-Z0-9_]*\s+)?([A-Za-z_]\w*)\s*(?:final\s*)?(?::\s*([^{;]+?))?\s*\{")
_C_FUNC = re.compile(
    r"(?m)^[ \t]*(?:template\s*<[^>{};]*>\s*)?((?:[\w:<>,*&\[\]]+[ \t*&]+)*?)"
    r"(~?[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)*)\s*\(([^;{}()]*(?:\([^()]*\)[^;{}()]*)*)\)\s*"
    r"((?:const|noexcept|override|final|volatile|&|->\s*[\w:<>*&\s]+?)\s*)*(\{|;|=\s*0\s*;|=\s*default\s*;|=\s*delete\s*;|:)")
_JAVA_CLASS = re.compile(
    r"(?m)^[ \t]*(?:@\w+(?:\([^)]*\))?\s*)*(?:(?:public|private|protected|abstract|final|static|sealed|non-sealed)\s+)*"
    r"(class|interface|enum|record)\s+([A-Za-z_]\w*)(?:<[^{]*?>)?(?:\s*\([^)]*\))?"
    r"(?:\s+extends\s+([\w.<>, ]+?))?(?:\s+implements\s+([\w.<>, ]+?))?\s*\{")
_JAVA_FUNC = re.compile(
    r"(?m)^[ \t]*(?:@\w+(?:\([^)]*\))?\s*)*((?:(?:public|private|protected|static|final|abstract|synchronized|native|default)\s+)*)"
    r"(?:<[^>]+>\s+)?([\w.<>\[\],? ]+?\s+)?([A-Za-z_]\w*)\s*\(([^)]*)\)\s*(?:throws\s+[\w., ]+)?\s*(\{|;)")
_JS_CLASS = re.compile(
    r"(?m)^[ \t]*(?:export\s+)?(?:default\s+)?(?:declare\s+)?(?:abstract\s+)?(class|interface)\s+([A-Za-z_$][\w$]*)"
    r"(?:<[^{]*?>)?(?:\s+extends\s+([\w.$<>, ]+?))?(?:\s+implements\s+([\w.$<>, ]+?))?\s*\{")
_JS_FUNC = re.compile(
    r"(?m)^[ \t]*(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s*\*?\s*([A-Za-z_$][\w$]*)\s*(?:<[^>]*>)?\s*\(([^)]*)\)[^{;]*\{"
    r"|^[ \t]*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*(?::[^=]+)?=\s*(?:async\s*)?(?:function\s*)?\(([^)]*)\)[^=;{]*=>"
    r"|^[ \t]*(?:(?:public|private|protected|static|async|get|set|readonly|abstract|override)\s+)*([A-Za-z_$][\w$]*)\s*(?:<[^>]*>)?\s*\(([^)]*)\)\s*(?::\s*[^{;=]+)?\s*\{")
_GO_TYPE = re.compile(r"(?m)^type\s+([A-Za-z_]\w*)(?:\[[^\]]*\])?\s+(struct|interface)\s*\{")
_GO_FUNC = re.compile(
    r"(?m)^func\s+(?:\(\s*(?:\w+\s+)?\*?([A-Za-z_]\w*)(?:\[[^\]]*\])?\s*\)\s*)?([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\(([^)]*)\)([^{\n]*)\{")
_RUST_TYPE = re.compile(
    r"(?m)^[ \t]*(?:pub(?:\([^)]*\))?\s+)?(struct|enum|trait|union)\s+([A-Za-z_]\w*)(?:<[^{;]*?>)?(?:\s*:\s*([^{;]+?))?\s*[{;(]")
_RUST_IMPL = re.compile(
    r"(?m)^[ \t]*(?:unsafe\s+)?impl(?:<[^{]*?>)?\s+(?:([\w:]+)(?:<[^{]*?>)?\s+for\s+)?([A-Za-z_]\w*)(?:<[^{]*?>)?\s*(?:where[^{]*)?\{")
_RUST_FUNC = re.compile(
    r"(?m)^[ \t]*(?:pub(?:\([^)]*\))?\s+)?(?:const\s+)?(?:async\s+)?(?:unsafe\s+)?(?:extern\s+\"[^\"]*\"\s+)?fn\s+([A-Za-z_]\w*)\s*(?:<[^{;]*?>)?\s*\(([^)]*)\)([^{;]*)[{;]")

_BRACE_RULES = {"c", "cpp", "java", "javascript", "typescript", "go", "rust"}


def _mask(source: str, language: str) -> str:
    """Comments and string literals blanked to spaces, keeping every offset and newline."""
    out = list(source)
    i, n = 0, len(source)
    quotes = "\"'`" if language in ("javascript", "typescript", "go") else "\"'"
    while i < n:
        ch = source[i]
        if source.startswith("//", i):
            end = source.find("\n", i)
            end = n if end < 0 else end
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
        elif ch in quotes:
            if language == "rust" and ch == "'" and not re.match(r"'(?:\\.|[^\\'])'", source[i:i + 5]):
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
        else:
            i += 1
            continue
        for k in range(i, end):
            if out[k] != "\n":
                out[k] = " "
        i = end
    return "".join(out)


def _block_end(masked: str, open_brace: int) -> int:
    depth = 0
    for i in range(open_brace, len(masked)):
        c = masked[i]
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return i
    return len(masked)


def _doc_before(source: str, pos: int) -> str:
    """The comment block right above a declaration (///, //, /** */)."""
    lines = source[:pos].split("\n")
    lines.pop()  # the declaration's own line
    block: list[str] = []
    in_block = False
    while lines:
        raw = lines[-1].strip()
        if in_block:
            block.append(raw)
            lines.pop()
            if raw.startswith("/*"):
                break
            continue
        if raw.endswith("*/"):
            in_block = True
            block.append(raw)
            lines.pop()
            if raw.startswith("/*"):
                break
            continue
        if raw.startswith("//"):
            block.append(raw)
            lines.pop()
            continue
        if raw.startswith("@") or raw.startswith("#["):
            lines.pop()  # annotations and attributes sit between a doc comment and its item
            continue
        break
    cleaned = []
    for raw in reversed(block):
        raw = re.sub(r"^(/\*\*?|\*/|\*|///?|//!)\s?", "", raw)
        raw = re.sub(r"\*/$", "", raw).rstrip()
        cleaned.append(raw)
    return "\n".join(cleaned).strip()[:_MAX_DOC]


def _line_of(source: str, pos: int) -> int:
    return source.count("\n", 0, pos) + 1


def _squash(text: str) -> str:
    return " ".join(text.split())[:_MAX_SIGNATURE]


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
        name = re.sub(r"<.*", "", part).strip()
        if name and re.fullmatch(r"[\w.:$]+", name) and name not in ("Send", "Sync", "Sized"):
            out.append(name)
    return out


def _brace(language: str, source: str) -> list[dict]:
    masked = _mask(source, language)
    symbols: list[dict] = []
    scopes: list[tuple[int, int, str]] = []  # (start, end, type name) of class-like bodies

    def add(kind, name, parent, bases, pos, signature):
        symbols.append({"kind": kind, "name": name, "parent": parent, "bases": bases,
                        "line": _line_of(source, pos), "signature": _squash(signature),
                        "doc": _doc_before(source, pos)})

    def enclosing(pos: int) -> str:
        best = None
        for start, end, name in scopes:
            if start < pos < end and (best is None or start > best[0]):
                best = (start, end, name)
        return best[2] if best else ""

    if language in ("c", "cpp"):
        for m in _C_CLASS.finditer(masked):
            kind = "enum" if m.group(1).startswith("enum") else ("struct" if m.group(1) in ("struct", "union") else "class")
            brace = m.end() - 1
            scopes.append((brace, _block_end(masked, brace), m.group(2)))
            add(kind, m.group(2), "", _split_bases(m.group(3)), m.start(2),
                source[m.start():m.end() - 1])
        for m in _C_FUNC.finditer(masked):
            name = m.group(2)
            if name.split("::")[-1] in _KEYWORDS or (m.group(1) or "").strip() in ("return", "else", "new"):
                continue
            parent = enclosing(m.start(2))
            if "::" in name:
                parent, name = name.rsplit("::", 1)[0].split("::")[-1], name.rsplit("::", 1)[1]
            terminator = m.group(5)
            if terminator.startswith(";") and not parent and not (m.group(1) or "").strip():
                continue  # a bare call statement, not a declaration
            if terminator == ":" and not (parent or "::" in m.group(2)):
                continue
            kind = "method" if parent else "function"
            add(kind, name, parent, [], m.start(2), source[m.start():m.end() - len(terminator)])
    elif language == "java":
        for m in _JAVA_CLASS.finditer(masked):
            brace = m.end() - 1
            scopes.append((brace, _block_end(masked, brace), m.group(2)))
            bases = _split_bases(m.group(3)) + _split_bases(m.group(4))
            add(m.group(1), m.group(2), "", bases, m.start(2), source[m.start():brace])
        for m in _JAVA_FUNC.finditer(masked):
            name = m.group(3)
            returns = (m.group(2) or "").strip()
            if name in _KEYWORDS or returns in _KEYWORDS or returns.split(" ")[-1] in ("new", "return", "else"):
                continue
            parent = enclosing(m.start(3))
            if not parent:
                continue
            if not returns and name != parent:
                continue  # a call, not a declaration
            kind = "constructor" if name == parent else "method"
            add(kind, name, parent, [], m.start(3), source[m.start():m.end() - 1])
    elif language in ("javascript", "typescript"):
        for m in _JS_CLASS.finditer(masked):
            brace = m.end() - 1
            scopes.append((brace, _block_end(masked, brace), m.group(2)))
            bases = _split_bases(m.group(3)) + _split_bases(m.group(4))
            add(m.group(1), m.group(2), "", bases, m.start(2), source[m.start():brace])
        for m in _JS_FUNC.finditer(masked):
            if m.group(1):
                name, pos = m.group(1), m.start(1)
            elif m.group(3):
                name, pos = m.group(3), m.start(3)
            else:
                name, pos = m.group(5), m.start(5)
                if name in _KEYWORDS or name in ("function", "constructor") and not enclosing(pos):
                    continue
                if not enclosing(pos):
                    continue  # a bare call followed by a block is no method
            if name in _KEYWORDS:
                continue
            parent = enclosing(pos) if m.group(5) else ""
            kind = "method" if parent else "function"
            add(kind, name, parent, [], pos, source[m.start():m.end()].rstrip("{ \n"))
    elif language == "go":
        for m in _GO_TYPE.finditer(masked):
            kind = "struct" if m.group(2) == "struct" else "interface"
            add(kind, m.group(1), "", [], m.start(1), source[m.start():m.end() - 1])
        for m in _GO_FUNC.finditer(masked):
            parent = m.group(1) or ""
            add("method" if parent else "function", m.group(2), parent, [], m.start(2),
                source[m.start():m.end() - 1])
    elif language == "rust":
        types: dict[str, dict] = {}
        for m in _RUST_TYPE.finditer(masked):
            add(m.group(1), m.group(2), "", _split_bases(m.group(3)), m.start(2),
                source[m.start():m.end() - 1])
            types[m.group(2)] = symbols[-1]
            if m.group(1) == "trait" and masked[m.end() - 1] == "{":
                brace = m.end() - 1
                scopes.append((brace, _block_end(masked, brace), m.group(2)))
        for m in _RUST_IMPL.finditer(masked):
            brace = m.end() - 1
            scopes.append((brace, _block_end(masked, brace), m.group(2)))
            trait = (m.group(1) or "").split("::")[-1]
            if trait and m.group(2) in types and trait not in types[m.group(2)]["bases"]:
                types[m.group(2)]["bases"].append(trait)
        for m in _RUST_FUNC.finditer(masked):
            parent = enclosing(m.start(1))
            add("method" if parent else "function", m.group(1), parent, [], m.start(1),
                source[m.start():m.end() - 1])
    return symbols
