"""The API documentation tools over the symbols of a small multi-language code fixture."""

import pytest

from conftest import pb, structured

SOURCES = {
    "shapes.py": '''
class Shape:
    """Base of all shapes."""
    sides = 0

    def area(self) -> float:
        """Area in square units."""
        return 0.0

    @property
    def name(self):
        return "shape"


class Polygon(Shape):
    def perimeter(self, scale: int = 1) -> float:
        """Sum of the side lengths."""
        return 0.0


class Square(Polygon):
    pass
''',
    "engine.cpp": '''
#include <string>
/// Anything that can run.
class Runner {
 public:
  virtual ~Runner() = default;
  /// Starts the run; "{" in a string must not confuse the reader.
  virtual void start(const std::string& why = "{") = 0;
};

// A diesel engine.
class DieselEngine : public Runner {
 public:
  explicit DieselEngine(int cylinders) : cylinders_(cylinders) {}
  void start(const std::string& why) override { if (why.empty()) { return; } }
 private:
  int cylinders_;
};

/* Fuel needed for a trip. */
double fuelFor(double km, double rate) { return km * rate; }
''',
    "Animal.java": '''
/** A living thing. */
public abstract class Animal implements Comparable<Animal> {
    /** Makes its sound. */
    public abstract String speak();
}
class Dog extends Animal {
    public Dog() { }
    @Override
    public String speak() { return "Woof"; }
}
''',
    "widget.ts": '''
export interface Drawable { draw(): void; }
/** A thing on screen. */
export class Widget implements Drawable {
  draw(): void { render(this); }
}
export class Button extends Widget {
  /** Reacts to a click. */
  onClick(event: MouseEvent): boolean { return true; }
}
export function mountWidget(root: HTMLElement, w: Widget): void {}
''',
    "server.go": '''
package server

// Server answers requests.
type Server struct {
\tport int
}

// ListenAndServe opens the port.
func (s *Server) ListenAndServe(addr string) error {
\treturn nil
}

// NewServer makes a server.
func NewServer(port int) *Server { return &Server{port: port} }
''',
    "lib.rs": '''
/// Something with a size.
pub trait Sized2 { fn size(&self) -> usize; }

/// A stack of items.
pub struct Stack<T> { items: Vec<T> }

impl<T> Sized2 for Stack<T> {
    /// Number of items.
    fn size(&self) -> usize { self.items.len() }
}

impl<T> Stack<T> {
    pub fn push(&mut self, item: T) { self.items.push(item); }
}
''',
}


@pytest.fixture
def code_backend(backend, tmp_path):
    folder = tmp_path / "proj"
    folder.mkdir()
    for name, text in SOURCES.items():
        (folder / name).write_text(text, encoding="utf-8")
    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), sync=True))
    assert not r.is_error and structured(r)["ingested"] == len(SOURCES)
    return backend


def class_info(backend, name, member_type=""):
    r = backend.call("GetClassInfo", pb.GetClassInfoRequest(class_name=name, member_type=member_type))
    assert not r.is_error, r.error
    return structured(r)


@pytest.mark.parametrize("cls,kind,language,bases,members,doc", [
    ("Shape", "class", "python", [], {"area", "name", "sides"}, "Base of all shapes."),
    ("Runner", "class", "cpp", [], {"~Runner", "start"}, "Anything that can run."),
    ("DieselEngine", "class", "cpp", ["Runner"], {"DieselEngine", "start"}, "A diesel engine."),
    ("Animal", "class", "java", ["Comparable"], {"speak"}, "A living thing."),
    ("Dog", "class", "java", ["Animal"], {"Dog", "speak"}, ""),
    ("Button", "class", "typescript", ["Widget"], {"onClick"}, ""),
    ("Server", "struct", "go", [], {"ListenAndServe"}, "Server answers requests."),
    ("Stack", "struct", "rust", ["Sized2"], {"size", "push"}, "A stack of items."),
])
def test_class_info_per_language(code_backend, cls, kind, language, bases, members, doc):
    info = class_info(code_backend, cls)
    assert info["found"] is True
    found = info["class"]
    assert (found["kind"], found["language"], found["bases"]) == (kind, language, bases)
    assert found["doc"] == doc
    assert {m["name"] for m in info["members"]} == members


def test_member_type_filter_and_unknown_class(code_backend):
    methods = class_info(code_backend, "Shape", member_type="methods")
    assert {m["name"] for m in methods["members"]} == {"area"}
    props = class_info(code_backend, "Shape", member_type="property")
    assert {m["name"] for m in props["members"]} == {"name", "sides"}
    missing = class_info(code_backend, "NoSuchClass")
    assert missing["found"] is False


def test_class_hierarchy_goes_both_ways(code_backend):
    r = structured(code_backend.call("GetClassHierarchy",
                                     pb.GetClassHierarchyRequest(class_name="Polygon")))
    assert r["all_bases"] == ["Shape"] and r["all_subclasses"] == ["Square"]
    top = structured(code_backend.call("GetClassHierarchy",
                                       pb.GetClassHierarchyRequest(class_name="Shape")))
    assert top["all_subclasses"] == ["Polygon", "Square"]
    runner = structured(code_backend.call("GetClassHierarchy",
                                          pb.GetClassHierarchyRequest(class_name="Runner")))
    assert runner["all_subclasses"] == ["DieselEngine"]


@pytest.mark.parametrize("name,language,signature_part,doc", [
    ("perimeter", "python", "def perimeter(self, scale: int=1) -> float", "Sum of the side lengths."),
    ("fuelFor", "cpp", "double fuelFor(double km, double rate)", "Fuel needed for a trip."),
    ("Server.ListenAndServe", "go", "func (s *Server) ListenAndServe(addr string) error",
     "ListenAndServe opens the port."),
    ("NewServer", "go", "func NewServer(port int) *Server", "NewServer makes a server."),
    ("mountWidget", "typescript", "function mountWidget(root: HTMLElement, w: Widget)", ""),
    ("Stack::size", "rust", "fn size(&self) -> usize", "Number of items."),
])
def test_function_details(code_backend, name, language, signature_part, doc):
    r = structured(code_backend.call("GetFunctionDetails",
                                     pb.GetFunctionDetailsRequest(function_name=name)))
    assert r["found"] is True
    fn = r["function"]
    assert fn["language"] == language and signature_part in fn["signature"]
    assert fn["doc"] == doc and fn["line"] > 0 and fn["file_path"]


def test_function_details_lists_every_definition_of_a_name(code_backend):
    r = structured(code_backend.call("GetFunctionDetails",
                                     pb.GetFunctionDetailsRequest(function_name="speak")))
    assert {m["parent"] for m in r["matches"]} == {"Animal", "Dog"}
    none = structured(code_backend.call("GetFunctionDetails",
                                        pb.GetFunctionDetailsRequest(function_name="nothing")))
    assert none["found"] is False


def test_search_api_docs_and_graph_stats(code_backend):
    r = structured(code_backend.call("SearchApiDocs", pb.SearchApiDocsRequest(query="side lengths")))
    assert r["results"][0]["qualified_name"] == "Polygon.perimeter"
    r = structured(code_backend.call("SearchApiDocs", pb.SearchApiDocsRequest(query="engine", top_k=1)))
    assert [s["name"] for s in r["results"]] == ["DieselEngine"]
    stats = structured(code_backend.call("ExploreGraphStats", pb.EmptyRequest()))
    assert stats["by_language"].keys() >= {"python", "cpp", "java", "typescript", "go", "rust"}
    assert stats["files"] == len(SOURCES) and stats["inheritance_edges"] >= 7
    health = structured(code_backend.call("HealthCheck", pb.EmptyRequest()))
    assert health["api_rag"] is True and health["status"] == "ok"


def test_symbols_go_with_their_document(code_backend):
    doc = next(d for d in structured(code_backend.call("ListDocuments", pb.ListDocumentsRequest(
        name_query="shapes.py")))["documents"])
    code_backend.call("DeleteDocument", pb.DeleteDocumentRequest(file_path=doc["file_path"]))
    assert class_info(code_backend, "Shape")["found"] is False
    r = structured(code_backend.call("SearchApiDocs", pb.SearchApiDocsRequest(query="shapes")))
    assert all(s["language"] != "python" for s in r["results"])


def ingest_folder(backend, folder, files: dict[str, str]) -> None:
    for name, text in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text, encoding="utf-8")
    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), sync=True))
    assert not r.is_error and structured(r)["ingested"] == len(files), r


def test_function_details_says_how_many_and_shows_every_file_first(backend, tmp_path):
    # 55 definitions in the file stored first would fill the list in storage order.
    crowded = "".join(f"class Cursor{i} {{\n    public int next() {{ return {i}; }}\n}}\n"
                      for i in range(55))
    ingest_folder(backend, tmp_path / "proj", {
        "a/Cursors.java": crowded,
        "b/Scanner.java": "class Scanner {\n    public String next() { return null; }\n}\n",
        "c/iterator.ts": "export class Iter {\n  next(): number { return 1; }\n}\n"
                         "export class Pair {\n  next(): number { return 2; }\n}\n"})
    r = backend.call("GetFunctionDetails", pb.GetFunctionDetailsRequest(function_name="next"))
    got = structured(r)
    assert (got["total"], len(got["matches"])) == (58, 50)
    assert r.text.startswith("50 of 58 functions and methods named 'next'")
    files = [m["file_path"].split("/")[-1] for m in got["matches"]]
    assert files[:5] == ["Cursors.java", "iterator.ts", "Scanner.java", "Cursors.java",
                         "iterator.ts"]
    # Few enough to show in full: no count line.
    r = backend.call("GetFunctionDetails", pb.GetFunctionDetailsRequest(function_name="Iter.next"))
    assert structured(r)["total"] == 1 and r.text.startswith("method Iter.next (typescript")


def test_hierarchy_marks_levels_and_the_files_of_repeated_names(backend, tmp_path):
    folder = tmp_path / "proj"
    ingest_folder(backend, folder, {
        "Base.java": "abstract class Base implements Comparable<Base> { }\n",
        "Mid.java": "class Mid extends Base { }\nclass Leaf extends Mid { }\n",
        "one/Lists.java": "class SubList extends Base { }\n",
        "two/Lists.java": "class SubList extends Base { int size; }\n",
    })
    r = backend.call("GetClassHierarchy", pb.GetClassHierarchyRequest(class_name="Base"))
    lines = r.text.splitlines()
    assert lines[1:] == [
        "Bases (1 direct, 1 in all):",
        "  - Comparable (direct)",
        "Subclasses (3 direct, 4 in all):",
        "  - Mid (direct)",
        "    - Leaf (indirect, level 2)",
        f"  - SubList (direct, {folder / 'one/Lists.java'})",
        f"  - SubList (direct, {folder / 'two/Lists.java'})",
    ]
    leaf = backend.call("GetClassHierarchy", pb.GetClassHierarchyRequest(class_name="Leaf"))
    assert structured(leaf)["all_bases"] == ["Mid", "Base", "Comparable"]
    assert leaf.text.splitlines()[1:5] == [
        "Bases (1 direct, 3 in all):", "  - Mid (direct)", "    - Base (indirect, level 2)",
        "      - Comparable (indirect, level 3)"]
