"""Lookups by name over a project where languages share type names: each type is answered on
its own with its own members, bases and subclasses; exact names come first, other-case and
partial names after them, marked as such; no language is preferred."""

from pathlib import Path

import pytest

from conftest import pb, structured

from velmo_backend.names import MATCHES

PROJECT = {
    # A Rust trait and a C++ test struct named alike, each with implementors.
    "crates/core/src/sink.rs": """\
/// Where records go.
pub trait Sink {
    fn write(&mut self, b: &[u8]) -> usize;
    fn flush(&mut self);
}
""",
    "crates/core/src/file.rs": """\
pub struct FileSink;

impl Sink for FileSink {
    fn write(&mut self, b: &[u8]) -> usize { b.len() }
    fn flush(&mut self) {}
}

pub struct Cli;

impl Cli {
    pub fn command(&self) -> usize { 0 }
}
""",
    "tests/sink.h": """\
struct Sink {
  virtual void put(int v) = 0;
};
struct NullSink : public Sink {
  void put(int v) override {}
};
""",
    "tests/sink.cpp": """\
#include "sink.h"
void Sink::put(int v) {}
""",
    # A C++ source file's own Sink is seen by that file alone, however near another file is.
    "tests/unit/local_test.cpp": """\
struct Sink { int n; };
struct LocalSink : Sink {};
""",
    "tests/unit/uses_test.cpp": """\
#include "../sink.h"
struct CountingSink : public Sink {};
""",
    # A Go type and a Python class named alike; a second Go package has its own Command.
    "cmd/command.go": """\
package cmd

// Command is one action of the tool.
type Command struct {
\tName string
}

func (c *Command) Run() error { return nil }
""",
    "cmd/usage.go": """\
package cmd

func (c *Command) Usage() string { return c.Name }
""",
    "other/command.go": """\
package other

type Command struct{}

func (c Command) Other() {}
""",
    "cli/command.py": """\
class Argument:
    pass


class Command(Argument):
    \"\"\"A command line command.\"\"\"

    def __init__(self, name):
        self.name = name

    def single_match(self, text):
        return text == self.name
""",
    # An exact name and a test helper whose name is part of it.
    "include/fmt/format.h": """\
/// Writes formatted output to out.
void format_to(char *out, const char *fmt) {}
void format_to_n(char *out, int n, const char *fmt) {}
""",
    "test/util.h": """\
/// Formats for the tests, as format_to does.
const char *format(const char *fmt) { return fmt; }
""",
}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    from conftest import Backend
    root = tmp_path_factory.mktemp("same-names")
    folder = root / "proj"
    for name, text in PROJECT.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text, encoding="utf-8")
    backend = Backend(root)
    backend.start()
    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), sync=True))
    assert not r.is_error and structured(r)["ingested"] == len(PROJECT), r
    backend.folder = folder
    yield backend
    backend.stop()


def rel(project, path: str) -> str:
    return str(Path(path).relative_to(project.folder))


def call(project, method, request):
    r = project.call(method, request)
    assert not r.is_error, r.error
    return r.text, structured(r)


def defining_files(project, name: str) -> list[str]:
    """The files code search lists for a name, defining ones first."""
    _, found = call(project, "SearchCode", pb.SearchCodeRequest(query=name, top_k=20))
    files = []
    for r in found["results"]:
        if r["score"] == 1.0 and rel(project, r["file_path"]) not in files:
            files.append(rel(project, r["file_path"]))
    return files


# name → every definition in code search's order: (file, kind, language, members, bases,
# subclasses)
SAME_NAMED = {
    "Sink": [
        ("crates/core/src/sink.rs", "trait", "rust", {"write", "flush"}, [], ["FileSink"]),
        ("tests/sink.h", "struct", "cpp", {"put"}, [], ["NullSink", "CountingSink"]),
        ("tests/unit/local_test.cpp", "struct", "cpp", set(), [], ["LocalSink"]),
    ],
    "Command": [
        ("cli/command.py", "class", "python", {"__init__", "single_match"}, ["Argument"], []),
        ("cmd/command.go", "struct", "go", {"Run", "Usage"}, [], []),
        ("other/command.go", "struct", "go", {"Other"}, [], []),
    ],
}


@pytest.mark.parametrize("name", SAME_NAMED)
def test_same_named_types_are_each_answered_on_their_own(project, name):
    expected = SAME_NAMED[name]
    text, info = call(project, "GetClassInfo", pb.GetClassInfoRequest(class_name=name))
    _, tree = call(project, "GetClassHierarchy", pb.GetClassHierarchyRequest(class_name=name))
    assert info["total_definitions"] == tree["total_definitions"] == len(expected)
    assert text.startswith(f"{len(expected)} types match '{name}'; each is answered on its own:")
    got = []
    for answer, hierarchy in zip(info["definitions"], tree["definitions"]):
        cls = answer["class"]
        assert hierarchy["class"] == cls
        assert cls["line"] > 0 and cls["match"] == "exact"
        got.append((rel(project, cls["file_path"]), cls["kind"], cls["language"],
                    {m["name"] for m in answer["members"]}, cls["bases"],
                    hierarchy["all_subclasses"]))
        # Its header line gives where it stands, its members follow it.
        where = f"{cls['file_path']}:{int(cls['line'])}"
        assert f"{cls['kind']} {name} ({cls['language']}) — {where}" in text
    assert got == expected
    # The order is the one code search gives the defining files, whatever the language.
    assert [file for file, *_ in expected] == defining_files(project, name)
    # The first definition stays where single-definition callers read it.
    assert info["class"] == info["definitions"][0]["class"]
    assert info["members"] == info["definitions"][0]["members"]


def test_members_from_other_files_go_to_their_own_type(project):
    _, info = call(project, "GetClassInfo", pb.GetClassInfoRequest(class_name="Sink"))
    cpp = next(d for d in info["definitions"] if d["class"]["file_path"].endswith("sink.h"))
    # The out-of-line definition in the source file and the declaration in the header.
    assert sorted((rel(project, m["file_path"]), m["definition"]) for m in cpp["members"]) == [
        ("tests/sink.cpp", True), ("tests/sink.h", False)]
    _, tree = call(project, "GetClassHierarchy", pb.GetClassHierarchyRequest(class_name="Command"))
    python = tree["definitions"][0]
    assert python["bases"] == [{"name": "Argument", "known": True,
                                "file_path": str(project.folder / "cli/command.py"),
                                "language": "python", "line": 1, "bases": []}]


# (tool call, the names answered in order with how they matched, a text the answer holds)
LOOKUPS = {
    "exact name before the helper named by its first word": (
        "SearchApiDocs", pb.SearchApiDocsRequest(query="format_to", top_k=3),
        [("format_to", "exact"), ("format", "partial"), ("format_to_n", "partial")],
        "- function format: const char *format(const char *fmt)"),
    "every exact Command before the other-case method, in code search's order": (
        "SearchApiDocs", pb.SearchApiDocsRequest(query="Command", top_k=4),
        [("Command", "exact")] * 3 + [("command", "other case")], "[other case match]"),
    "qualified name": (
        "SearchApiDocs", pb.SearchApiDocsRequest(query="Cli::command", top_k=1),
        [("command", "exact")], "- method Cli.command"),
    "a function lookup in other case says so": (
        "GetFunctionDetails", pb.GetFunctionDetailsRequest(function_name="Command"),
        [("command", "other case")],
        "No function or method is named exactly 'Command'; in other case:\n"
        "method Cli.command (rust, definition, other case)"),
    "a function lookup by its exact name lists no other": (
        "GetFunctionDetails", pb.GetFunctionDetailsRequest(function_name="format_to"),
        [("format_to", "exact")], "function format_to (cpp, definition)\n"),
    "a class lookup in other case says so": (
        "GetClassInfo", pb.GetClassInfoRequest(class_name="sink"),
        [("Sink", "other case")] * 3,
        "trait Sink (rust) — "),
}


@pytest.mark.parametrize("method,request_,expected,shown", LOOKUPS.values(), ids=LOOKUPS.keys())
def test_lookups_put_the_exact_name_first_and_mark_the_rest(project, method, request_,
                                                             expected, shown):
    text, found = call(project, method, request_)
    if method == "SearchApiDocs":
        listed = found["results"]
    elif method == "GetFunctionDetails":
        listed = found["matches"]
        assert found["exact"] is (expected[0][1] == "exact")
    else:
        listed = [d["class"] for d in found["definitions"]]
    got = [(s["name"], s["match"]) for s in listed]
    # Better matches first; among partial names the words decide, so their order is open.
    assert sorted(got) == sorted(expected)
    assert [g for g in got if g[1] != "partial"] == [e for e in expected if e[1] != "partial"]
    assert [MATCHES.index(m) for _, m in got] == sorted(MATCHES.index(m) for _, m in got)
    assert shown in text
    if method == "SearchApiDocs" and len(expected) > 1 and expected[1][0] == expected[0][0]:
        # Same-named results follow code search's file order, not their language.
        files = [rel(project, s["file_path"]) for s in listed if s["match"] == "exact"]
        assert files == defining_files(project, "Command")
    if method == "GetFunctionDetails":
        return  # its marks stand in each entry's header, as `shown` gives
    for s in listed:
        line = next(l for l in text.splitlines() if f"{s['file_path']}:{int(s['line'])}" in l)
        assert (f"[{s['match']} match]" in line) is (s["match"] != "exact")


@pytest.mark.parametrize("method,request_,key,similar", [
    ("GetFunctionDetails", pb.GetFunctionDetailsRequest(function_name="format_t"),
     "function_name", ["format", "format_to", "format_to_n"]),
    ("GetClassInfo", pb.GetClassInfoRequest(class_name="Sin"), "class_name",
     ["Sink", "FileSink", "NullSink", "LocalSink", "CountingSink"]),
    ("GetClassHierarchy", pb.GetClassHierarchyRequest(class_name="Nothing"), "class_name", []),
])
def test_a_name_not_found_names_similar_ones(project, method, request_, key, similar):
    r = project.call(method, request_)
    found = structured(r)
    assert not r.is_error and found["found"] is False and found["similar"] == similar
    asked = getattr(request_, key)
    assert r.text.startswith(f"{'Function' if key == 'function_name' else 'Class'} '{asked}'"
                             " not found in the API index.")
    assert ("Similar names (partial matches): " + ", ".join(similar) in r.text) is bool(similar)


@pytest.mark.parametrize("first,second", [("go", "python"), ("python", "go")])
def test_same_names_follow_the_order_stored_never_the_language(backend, tmp_path, first, second):
    files = {"go": ("cmd/command.go", PROJECT["cmd/command.go"]),
             "python": ("cli/command.py", PROJECT["cli/command.py"])}
    for language in (first, second):
        name, text = files[language]
        path = tmp_path / language / name
        path.parent.mkdir(parents=True)
        path.write_text(text, encoding="utf-8")
        r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
            directory_path=str(tmp_path / language), sync=True))
        assert not r.is_error, r.error
    _, found = call(backend, "SearchApiDocs", pb.SearchApiDocsRequest(query="Command", top_k=2))
    _, info = call(backend, "GetClassInfo", pb.GetClassInfoRequest(class_name="Command"))
    _, code = call(backend, "SearchCode", pb.SearchCodeRequest(query="Command", top_k=2))
    assert [s["language"] for s in found["results"]] == [first, second]
    assert [d["class"]["language"] for d in info["definitions"]] == [first, second]
    assert [r["language"] for r in code["results"]] == [first, second]
