"""Which files we take, which collection they go to, and how their text is read."""

import codecs
import html
import html.parser
import io
import re
import zipfile
from pathlib import PurePath

from .symbols import without_comments_and_strings

# Extension -> language of source files; these go to the code collection.
CODE_LANGUAGES = {
    ".py": "python", ".pyi": "python", ".go": "go", ".js": "javascript", ".jsx": "javascript",
    ".mjs": "javascript", ".cjs": "javascript", ".ts": "typescript", ".tsx": "typescript",
    ".c": "c", ".h": "c", ".cc": "cpp", ".cpp": "cpp", ".cxx": "cpp", ".hpp": "cpp",
    ".hh": "cpp", ".hxx": "cpp", ".java": "java", ".rs": "rust", ".rb": "ruby", ".php": "php",
    ".cs": "csharp", ".swift": "swift", ".kt": "kotlin", ".kts": "kotlin", ".scala": "scala",
    ".sh": "shell", ".bash": "shell", ".ps1": "powershell", ".sql": "sql", ".lua": "lua",
    ".r": "r", ".f": "fortran", ".for": "fortran", ".f77": "fortran", ".f90": "fortran",
    ".f95": "fortran", ".f03": "fortran", ".pl": "perl", ".dart": "dart", ".m": "objc",
    ".vue": "vue", ".css": "css", ".scss": "scss",
}

# A ".h" file is C or C++: its content says which, else the folder it came with (see
# header_language). These are the names that show a folder holds C++ or C sources.
HEADER_EXTENSIONS = {".h"}
CPP_SOURCE_EXTENSIONS = {".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx"}
C_SOURCE_EXTENSIONS = {".c"}
_HEADER_SNIFF_CHARS = 256 * 1024
# Read on the text with comments and strings blanked, so prose never counts.
_CPP_SIGNS = re.compile(
    r"(?m)^[ \t]*+(?:template\s*+<|namespace\b|using\s++namespace\b"
    r"|(?:public|private|protected)\s*+:(?!:))"
    r"|\bclass\s++(?:[A-Z_][A-Z0-9_]*+\s++)?[A-Za-z_]\w*+\s*+(?:final\s*+)?[:{;]"
    r"|\w::~?[A-Za-z_]|(?<![\w:])::[A-Za-z_]"
    r"|\b(?:constexpr|nullptr|noexcept|typename|static_cast|reinterpret_cast|dynamic_cast)\b")
# C++ standard headers have no extension (<vector>); C's all end in ".h".
_CPP_INCLUDE = re.compile(r'(?m)^[ \t]*+#[ \t]*+include\s*+(?:<[\w/]++>|"[^"\n]{0,200}\.(?:hpp|hh|hxx)")')


def header_language(text: str, folder_is_cpp: bool) -> str:
    """"cpp" for a header whose content is C++ (classes, namespaces, templates, "::", access
    labels, C++ standard headers such as <vector>), or whose folder holds C++ sources;
    otherwise "c"."""
    if folder_is_cpp:
        return "cpp"
    text = text[:_HEADER_SNIFF_CHARS]
    code = without_comments_and_strings(text, "cpp")
    if _CPP_SIGNS.search(code):
        return "cpp"
    # An include line counts where it is code: its "#" was not blanked as part of a comment.
    for m in _CPP_INCLUDE.finditer(text):
        if code[text.index("#", m.start())] == "#":
            return "cpp"
    return "c"


def is_header(name: str) -> bool:
    return PurePath(name).suffix.lower() in HEADER_EXTENSIONS


def refine_language(name: str, language: str, data: bytes, folder_is_cpp: bool) -> str:
    """The language of a code file once its bytes are known: a header's is read from them."""
    if not is_header(name):
        return language
    text = data[:_HEADER_SNIFF_CHARS].decode("utf-8", errors="replace")
    return header_language(text, folder_is_cpp)


def folder_is_cpp(names) -> bool:
    """Whether the files named (a folder's, any depth) are a C++ project: C++ sources among
    them, at least as many as C sources (a C library with a few C++ tests stays C)."""
    cpp = c = 0
    for name in names:
        ext = PurePath(name).suffix.lower()
        cpp += ext in CPP_SOURCE_EXTENSIONS
        c += ext in C_SOURCE_EXTENSIONS
    return cpp > 0 and cpp >= c


# Extension -> format name of documents; these go to the documents collection.
DOCUMENT_FORMATS = {
    ".txt": "text", ".text": "text", ".log": "text", ".md": "markdown", ".markdown": "markdown",
    ".rst": "restructuredtext", ".html": "html", ".htm": "html", ".json": "json", ".csv": "csv",
    ".tsv": "csv", ".xml": "xml", ".yaml": "yaml", ".yml": "yaml", ".toml": "toml",
    ".ini": "text", ".cfg": "text", ".pdf": "pdf", ".docx": "docx",
}


# Build files known by their whole name: code in their language, whatever their extension.
BUILD_FILES = {
    "Makefile": "makefile", "GNUmakefile": "makefile", "Dockerfile": "dockerfile",
    "Containerfile": "dockerfile", "CMakeLists.txt": "cmake", "Jenkinsfile": "groovy",
    "Vagrantfile": "ruby", "Rakefile": "ruby", "Gemfile": "ruby", "Podfile": "ruby",
    "SConstruct": "python", "SConscript": "python", "meson.build": "meson",
    "build.gradle": "groovy", "justfile": "just",
}
_BUILD_NAMES = {name.lower(): language for name, language in BUILD_FILES.items()}


def code_languages() -> frozenset[str]:
    """Every language a code file can be stored under: the values a language filter takes."""
    return frozenset(CODE_LANGUAGES.values()) | frozenset(BUILD_FILES.values())

# Files of any other name are read as text documents when this much of their start is text.
SNIFF_BYTES = 8192
SNIFFED_FORMAT = "text"
BINARY_REASON = "binary content, not a text file"


class ExtractError(Exception):
    pass


class NotText(ExtractError):
    """Bytes that are not text although the name promised it (a ".txt" that is binary)."""


# Inside a folder (walked here or uploaded from the browser) these are passed over and counted
# as skipped, with the reason: hidden files and folders (".git", ".github", ".env"), folders of
# installed or generated files, and folders deeper than MAX_FOLDER_DEPTH below the folder
# ingested (a tree that deep is not a project's own sources, and walking it has no end).
SKIPPED_FOLDERS = {"node_modules": "installed packages", "__pycache__": "compiled Python files"}
MAX_FOLDER_DEPTH = 100


def folder_entry_refusal(name: str, is_folder: bool, depth: int) -> str:
    """Why an entry found at `depth` (1 for the folder's own entries) is passed over, or ""
    when it is taken."""
    if name.startswith("."):
        return f"hidden {'folder' if is_folder else 'file'} (its name starts with '.')"
    if is_folder and name in SKIPPED_FOLDERS:
        return f"skipped folder ({SKIPPED_FOLDERS[name]})"
    if is_folder and depth > MAX_FOLDER_DEPTH:
        return (f"folder too deep: more than {MAX_FOLDER_DEPTH} levels below the folder"
                " ingested, not walked")
    return ""


def folder_path_refusal(parts: list[str]) -> str:
    """The same rule for a file known by its path inside a folder (its elements, the folder's
    own name first, the file's last)."""
    inner = parts[1:]
    for depth, name in enumerate(inner[:-1], 1):
        if reason := folder_entry_refusal(name, True, depth):
            return f"{reason}: {name}"
    return folder_entry_refusal(inner[-1], False, len(inner)) if inner else ""


def classify(name: str, head: bytes | None = None) -> tuple[str, str] | None:
    """(collection, language) for a file, or None when we do not read that kind. The name
    decides first; a name we do not know is taken as a text document when `head` (the file's
    first SNIFF_BYTES) is text."""
    base = PurePath(name).name.lower()
    if base in _BUILD_NAMES:
        return "code", _BUILD_NAMES[base]
    ext = PurePath(name).suffix.lower()
    if ext in CODE_LANGUAGES:
        return "code", CODE_LANGUAGES[ext]
    if ext in DOCUMENT_FORMATS:
        return "documents", DOCUMENT_FORMATS[ext]
    if head is not None and looks_like_text(head):
        return "documents", SNIFFED_FORMAT
    return None


def looks_like_text(head: bytes) -> bool:
    """Valid UTF-8 without NUL bytes; a character cut by the end of a full sample counts as
    valid (the file goes on). An empty file is not text: there is nothing to index."""
    head = head[:SNIFF_BYTES]
    if not head or b"\x00" in head:
        return False
    try:
        codecs.getincrementaldecoder("utf-8")().decode(head, final=len(head) < SNIFF_BYTES)
    except UnicodeDecodeError:
        return False
    return True


def extract_text(name: str, data: bytes, max_unpacked: int = 100 * 1024 * 1024) -> str:
    """The plain text of a file's bytes; ExtractError says why it cannot be read. A packed
    format (DOCX, PDF) may unpack to at most `max_unpacked` bytes."""
    ext = PurePath(name).suffix.lower()
    if ext == ".pdf":
        text = _pdf_text(data, max_unpacked)
    elif ext == ".docx":
        text = _docx_text(data, max_unpacked)
    else:
        text = _decode(data)
        if ext in (".html", ".htm"):
            text = _html_text(text)
    text = text.replace("\r\n", "\n").replace("\r", "\n").replace("\x00", "")
    if not text.strip():
        raise ExtractError("no text content")
    return text


def _decode(data: bytes) -> str:
    if b"\x00" in data[:8192] and not data.startswith((b"\xff\xfe", b"\xfe\xff")):
        raise NotText(BINARY_REASON)
    for encoding in ("utf-8-sig", "utf-16"):
        if encoding == "utf-16" and not data.startswith((b"\xff\xfe", b"\xfe\xff")):
            continue
        try:
            return data.decode(encoding)
        except UnicodeDecodeError:
            pass
    return data.decode("cp1252", errors="replace")


def _too_big(limit: int) -> ExtractError:
    return ExtractError(f"unpacks to more than {limit // (1024 * 1024)} MB"
                        " (INGEST_MAX_FILE_SIZE_MB)")


def _pdf_text(data: bytes, limit: int) -> str:
    try:
        import pypdf  # imported late: it is slow to load and most starts never need it
    except ImportError as err:  # pragma: no cover - Debian package missing
        raise ExtractError("PDF support is not installed (python3-pypdf)") from err
    try:
        reader = pypdf.PdfReader(io.BytesIO(data))
        if reader.is_encrypted:
            try:
                reader.decrypt("")
            except Exception as err:
                raise ExtractError("PDF is password-protected") from err
        # pypdf unpacks a page's streams whole and offers no cap on it; what can be bounded is
        # the text taken out, page by page.
        pages, total = [], 0
        for page in reader.pages:
            page_text = page.extract_text() or ""
            total += len(page_text.encode("utf-8", "surrogatepass"))
            if total > limit:
                raise _too_big(limit)
            pages.append(page_text)
    except ExtractError:
        raise
    except Exception as err:
        raise ExtractError(f"cannot read PDF: {err}") from err
    text = "\n\n".join(p.strip() for p in pages if p.strip())
    if not text:
        raise ExtractError("PDF has no extractable text (scanned images?)")
    return text


def _check_unpacked_size(data: bytes, limit: int) -> None:
    """A DOCX is a zip archive: its members' declared sizes are checked before anything is
    unpacked, and the bytes really unpacked are counted, in steps, against the same limit."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            members = archive.infolist()
            if sum(m.file_size for m in members) > limit:
                raise _too_big(limit)
            total = 0
            for member in members:
                with archive.open(member) as stream:
                    while step := stream.read(1024 * 1024):
                        total += len(step)
                        if total > limit:
                            raise _too_big(limit)
    except ExtractError:
        raise
    except (zipfile.BadZipFile, zipfile.LargeZipFile, OSError, EOFError, ValueError,
            NotImplementedError) as err:
        raise ExtractError(f"cannot read DOCX: {err}") from err


def _docx_text(data: bytes, limit: int) -> str:
    try:
        import docx
    except ImportError as err:  # pragma: no cover
        raise ExtractError("DOCX support is not installed (python3-docx)") from err
    _check_unpacked_size(data, limit)
    try:
        document = docx.Document(io.BytesIO(data))
    except Exception as err:
        raise ExtractError(f"cannot read DOCX: {err}") from err
    parts = [p.text for p in document.paragraphs if p.text.strip()]
    for table in document.tables:
        for row in table.rows:
            cells = [c.text.strip() for c in row.cells]
            if any(cells):
                parts.append(" | ".join(cells))
    return "\n\n".join(parts)


class _HtmlText(html.parser.HTMLParser):
    _SKIP = {"script", "style", "noscript", "template", "svg"}
    _BLOCK = {"p", "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "section",
              "article", "header", "footer", "pre", "table", "ul", "ol", "blockquote", "title"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts: list[str] = []
        self._skip = 0

    def handle_starttag(self, tag, attrs):
        if tag in self._SKIP:
            self._skip += 1
        elif tag in self._BLOCK:
            self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag in self._SKIP and self._skip:
            self._skip -= 1
        elif tag in self._BLOCK:
            self.parts.append("\n")

    def handle_data(self, data):
        if not self._skip:
            self.parts.append(data)


def _html_text(source: str) -> str:
    parser = _HtmlText()
    try:
        parser.feed(source)
        parser.close()
    except Exception:
        return html.unescape(source)
    lines = (" ".join(line.split()) for line in "".join(parser.parts).split("\n"))
    text, blank = [], False
    for line in lines:
        if line:
            text.append(line)
            blank = False
        elif not blank and text:
            text.append("")
            blank = True
    return "\n".join(text)
