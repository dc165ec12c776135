"""Which of several same-named type definitions a symbol belongs to. A member names its class
only by name ("parent"), a subclass its base only by name; with a Rust `trait Sink` and a C++
`struct Sink` in one index, each member and each subclass must go to one of them, never to
both. The rules follow where each language lets a member or a subclass stand."""

import posixpath

# Languages whose code can name each other's types (a C header used from C++, a JavaScript
# class extended in TypeScript).
_FAMILIES = {"c": "c", "cpp": "c", "javascript": "js", "typescript": "js"}
# Where a member may stand apart from its type's body: C++ defines members in another file
# ("void logger::flush() {}"), Go methods lie anywhere in the package (its folder), Rust impl
# blocks anywhere in the crate. Everywhere else a member stands in its type's body.
_MEMBERS_ELSEWHERE = {"c": "anywhere", "go": "folder", "rust": "anywhere"}


# A C or C++ type defined in a source file, not a header, is seen by that file alone.
_C_HEADERS = (".h", ".hh", ".hpp", ".hxx", ".h++", ".inl", ".ipp", ".tcc", ".tpp", ".cuh")


def family(language: str) -> str:
    return _FAMILIES.get(language, language)


def _seen_from_elsewhere(definition: dict) -> bool:
    return (family(definition["language"]) != "c"
            or definition["file_path"].lower().endswith(_C_HEADERS))


def owner(sym: dict, definitions: list[dict], member: bool) -> dict | None:
    """The definition, among `definitions` (of one name, in listing order), that `sym` refers
    to: as a member (its parent) when `member`, else as a subclass naming it as a base. One
    of the same language family; in sym's own file the nearest above it, else, among those
    other files can see, the one in the folder nearest to sym's (the first listed among
    equals); None when none may be meant."""
    kin = [d for d in definitions if family(d["language"]) == family(sym["language"])]
    here = [d for d in kin if d["file_path"] == sym["file_path"]]
    if here:
        above = [d for d in here if d["line"] <= sym["line"]]
        return max(above, key=lambda d: d["line"]) if above else here[0]
    kin = [d for d in kin if _seen_from_elsewhere(d)]
    if member:
        rule = _MEMBERS_ELSEWHERE.get(family(sym["language"]))
        if rule is None:
            return None
        if rule == "folder":
            folder = posixpath.dirname(sym["file_path"])
            kin = [d for d in kin if posixpath.dirname(d["file_path"]) == folder]
    if not kin:
        return None
    best = max(_shared_folders(d["file_path"], sym["file_path"]) for d in kin)
    return next(d for d in kin if _shared_folders(d["file_path"], sym["file_path"]) == best)


def same(a: dict, b: dict) -> bool:
    return (a["file_path"], a["line"], a["name"]) == (b["file_path"], b["line"], b["name"])


def _shared_folders(a: str, b: str) -> int:
    shared = 0
    for x, y in zip(a.split("/")[:-1], b.split("/")[:-1]):
        if x != y:
            break
        shared += 1
    return shared
