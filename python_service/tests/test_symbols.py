"""Symbol extraction stays linear on hostile sources, and a hostile file does not hold up the
backend's other calls while it is read."""

import subprocess
import sys

import pytest

from conftest import SERVICE_DIR, pb, structured

from velmo_backend import symbols


def chain(terms: int) -> str:
    return "&&".join(chr(97 + i % 26) for i in range(terms))


# Each backtracked without end (or rescanned the text per symbol) in an earlier version.
HOSTILE = {
    "operator chain": ("cpp", chain(26) + "\n"),
    "one long operator line": ("cpp", chain(100_000) + "\n"),
    "many operator lines": ("cpp", (chain(300) + "\n") * 2000),
    "class heads without bodies": ("cpp", "class A : B\n" * 20_000),
    "bodies never closed": ("cpp", "struct S {\n int f(int a) {\n" * 5000),
    "base list without a body": ("java", "class A extends " + "B " * 50_000 + "\n"),
    "arrow heads never closed": ("javascript", "const f = (" * 20_000 + "\n"),
    "type parameters never closed": ("typescript", "class A<" * 20_000 + "\n"),
    "impl parameters never closed": ("rust", "impl<" * 20_000 + "\n"),
    "many receivers": ("go", "func (s *S) f(a int) (int, error) {\n" * 20_000),
    "deeply nested parameter types": ("cpp", ("int f(" + "<" * 140 + ">" * 140 + " x);\n") * 5000),
}


@pytest.mark.parametrize("language,source", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_sources_are_read_to_the_end(language, source):
    # A child process: a pattern that backtracks without end cannot be stopped inside this one.
    code = ("import sys; from velmo_backend import symbols;"
            " print(len(symbols.extract(sys.argv[1], sys.stdin.read())))")
    run = subprocess.run([sys.executable, "-c", code, language], input=source, text=True,
                         cwd=SERVICE_DIR, capture_output=True, timeout=120)
    assert run.returncode == 0 and run.stdout.strip().isdigit(), run.stderr


def test_long_lines_are_skipped_without_shifting_what_follows():
    source = ("/// Adds.\nint add(int a, int b) { return a + b; }\n"
              "int minified(int a) { return a; }" + " int more() { return 1; }" * 100 + "\n"
              "/// Scales.\ndouble scale(double v) { return v; }\n"
              "class Box : public Base {\n public:\n  int size() const;\n};\n")
    found = [(s["kind"], s["name"], s["parent"], s["line"], s["doc"], s["bases"])
             for s in symbols.extract("cpp", source)]
    assert found == [("class", "Box", "", 6, "", ["Base"]),
                     ("function", "add", "", 2, "Adds.", []),
                     ("function", "scale", "", 5, "Scales.", []),
                     ("method", "size", "Box", 8, "", [])]


def test_a_hostile_file_does_not_hold_up_other_calls(backend, tmp_path):
    hostile = tmp_path / "hostile.cpp"
    hostile.write_text((chain(40) + "\n") * 2000 + "/// Kept.\nint kept(int a) { return a; }\n",
                       encoding="utf-8")
    r = backend.call("IngestFile", pb.IngestFileRequest(file_path=str(hostile), job_id="hostile-1"))
    assert not r.is_error, r.error
    # Logged right before its symbols are read: calls made now meet the reading in progress.
    backend.wait_log("[job=hostile-1] Indexing chunks")
    for _ in range(3):
        assert not backend.call("HealthCheck", pb.EmptyRequest(), timeout=5).is_error
    backend.wait_log("Ingestion completed [job=hostile-1]", timeout=60)
    kept = structured(backend.call("GetFunctionDetails",
                                   pb.GetFunctionDetailsRequest(function_name="kept")))
    assert kept["found"] is True and kept["function"]["line"] == 2002
    assert kept["function"]["doc"] == "Kept."
