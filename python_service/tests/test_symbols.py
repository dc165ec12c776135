"""Symbol extraction: the declaration forms of each language give their name, kind and line;
extraction stays linear on hostile sources, and a hostile file does not hold up the backend's
other calls while it is read."""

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
    "macros and attributes before a name": ("cpp", ("class API(x) [[a]] " * 40 + "\n") * 2000),
    "typedefs never ended": ("c", ("typedef unsigned long " * 40 + "\n") * 2000),
    "attribute parentheses never closed": ("cpp", ("struct __attribute__((" * 40 + "\n") * 2000),
    "anonymous typedef bodies never closed": ("c", "typedef struct {\n" * 20_000),
    "type group never closed": ("go", "type (\n" + "\tA int\n\tB struct {\n" * 10_000),
    "interface of embedded names": ("go", "type I interface {\n" + "\tio.Reader\n" * 50_000 + "}\n"),
    "aliases never ended": ("typescript", ("type A<" * 100 + "\n") * 2000),
    "member heads going on over many lines": ("typescript", "class A {\n" + "  a,\n" * 50_000),
    "a member head before many blank lines": ("typescript", "class A {\n x = 1 +" + "\n" * 200_000),
    "annotations never closed": ("java", "class A {\n" + "  @A(x = \n" * 20_000),
    "type arguments never closed": ("java", "class A {\n" + "  List<" * 20_000 + " f();\n}\n"),
}


@pytest.mark.parametrize("language,source", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_sources_are_read_to_the_end(language, source):
    # A child process: a pattern that backtracks without end cannot be stopped inside this one.
    code = ("import sys; from velmo_backend import symbols;"
            " print(len(symbols.extract(sys.argv[1], sys.stdin.read())))")
    run = subprocess.run([sys.executable, "-c", code, language], input=source, text=True,
                         cwd=SERVICE_DIR, capture_output=True, timeout=120)
    assert run.returncode == 0 and run.stdout.strip().isdigit(), run.stderr


# (language, source, every type-level symbol and function as (kind, name, line)); members are
# checked where the form carries them.
DECLARATIONS = {
    "c: typedefs, anonymous and tagged structs, function pointers": ("c", """\
typedef struct { int x; } point_t;
typedef struct node_s { int v; } node_t;
typedef struct pair { int a; } pair;
typedef unsigned long long u64;
typedef void (*done_fn)(int status);
typedef enum { RED, GREEN } color_t;
int area(const point_t *p);
""", {("struct", "point_t", 1), ("struct", "node_s", 2), ("alias", "node_t", 2),
      ("struct", "pair", 3), ("alias", "u64", 4), ("alias", "done_fn", 5),
      ("enum", "color_t", 6), ("function", "area", 7)}),
    "cpp: macros, attributes and templates around class names": ("cpp", """\
class API_MACRO("default") error_type : public std::runtime_error {
};
class LIB_API name { };
LIB_EXPORT template <typename T> class store { };
template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
struct counter { };
class [[nodiscard]] result final { };
struct alignas(16) vec4 { float v[4]; };
class __declspec(dllexport) widget { };
class __attribute__((visibility("default"))) gadget { };
enum class Color : uint8_t { red };
enum struct Mode { on };
""", {("class", "error_type", 1), ("class", "name", 3), ("class", "store", 4),
      ("struct", "counter", 6), ("class", "result", 7), ("struct", "vec4", 8),
      ("class", "widget", 9), ("class", "gadget", 10), ("enum", "Color", 11),
      ("enum", "Mode", 12)}),
    "cpp: aliases at namespace scope only": ("cpp", """\
namespace lib {
using handle = std::shared_ptr<int>;
template <typename T>
using vec = std::vector<T>;
class box {
  using value_type = int;
};
}
void f() {
  typedef int local_t;
}
""", {("alias", "handle", 2), ("alias", "vec", 4), ("class", "box", 5),
      ("function", "f", 9)}),
    "go: named types, aliases, groups": ("go", """\
package p

type Directive int
type Handler func(w Writer, r *Request) error
type Alias = Other
type Set[T comparable] struct {
\titems map[T]struct{}
}
type Buf [16]byte
type (
\tMode uint8
\tPoint struct {
\t\tX, Y int
\t}
\tNamed = Point
)
type ReadCloser interface {
\tio.Reader
\tClose() error
}
func (d Directive) String() string { return "" }
func New() *Set[int] { return nil }
""", {("type", "Directive", 3), ("type", "Handler", 4), ("alias", "Alias", 5),
      ("struct", "Set", 6), ("type", "Buf", 9), ("type", "Mode", 11), ("struct", "Point", 12),
      ("alias", "Named", 15), ("interface", "ReadCloser", 17), ("function", "New", 22)}),
    "rust: traits, where clauses, aliases": ("rust", """\
pub unsafe trait Zeroable {}
pub struct Wrapper<T> where T: Clone { v: T }
pub(crate) enum Mode { A, B }
pub struct Unit;
pub struct Meters(f64);
pub type Result<T> = std::result::Result<T, Error>;
pub trait Sink: Send + Write where Self: Sized {
    type Item;
    fn write(&mut self, b: &[u8]) -> usize;
}
pub fn open(path: &str) -> Result<Wrapper<u8>> { todo!() }
""", {("trait", "Zeroable", 1), ("struct", "Wrapper", 2), ("enum", "Mode", 3),
      ("struct", "Unit", 4), ("struct", "Meters", 5), ("alias", "Result", 6),
      ("trait", "Sink", 7), ("function", "open", 11)}),
    "python: classes under if and try, type factories": ("python", """\
from typing import NewType, TypeAlias
try:
    from fast import Parser
except ImportError:
    class Parser:
        pass
if TYPE_CHECKING:
    class Hint:
        pass
Vector: TypeAlias = list[float]
UserId = NewType("UserId", int)
Point = namedtuple("Point", "x y")
limit = 3
async def fetch(url: str) -> bytes:
    pass
""", {("class", "Parser", 5), ("class", "Hint", 8), ("alias", "Vector", 10),
      ("alias", "UserId", 11), ("class", "Point", 12), ("function", "fetch", 14)}),
    "python: newer syntax than the interpreter's, read by lines": ("python", """\
type Pair = tuple[int, int]
class Box[T](Base, metaclass=Meta):
    def get[U](self, default: U) -> T | U:
        def inner():
            pass
        return default
    class Inner:
        pass
async def first[T](items: list[T]) -> T:
    return items[0]
""", {("alias", "Pair", 1), ("class", "Box", 2), ("function", "first", 9)}),
    "python 2: read by lines": ("python", """\
class Old(object):
    def run(self):
        print "running"
def main():
    pass
""", {("class", "Old", 1), ("function", "main", 4)}),
    "java: annotation types, records, sealed interfaces, enums": ("java", """\
@Retention(RUNTIME)
public @interface Marker { }
public sealed interface Shape permits Circle { }
public record Point(int x, int y) implements Comparable<Point> { }
public enum Level { LOW }
final class Circle implements Shape { }
""", {("interface", "Marker", 2), ("interface", "Shape", 3), ("record", "Point", 4),
      ("enum", "Level", 5), ("class", "Circle", 6)}),
    "typescript: enums, aliases, abstract classes, arrow functions": ("typescript", """\
export enum Color { Red, Green }
export const enum Dir { Up }
export type Handler = (e: Event) => void;
type Props<T> = {
  value: T;
};
export default abstract class Base<T> extends Root implements Shape { }
export interface Shape { area(): number; }
export const id = <T,>(x: T): T => x;
export async function load(url: string): Promise<void> { }
export default class extends Base { }
""", {("enum", "Color", 1), ("enum", "Dir", 2), ("alias", "Handler", 3), ("alias", "Props", 4),
      ("class", "Base", 7), ("interface", "Shape", 8), ("function", "id", 9),
      ("function", "load", 10)}),
}


@pytest.mark.parametrize("language,source,expected", DECLARATIONS.values(),
                         ids=DECLARATIONS.keys())
def test_declaration_forms(language, source, expected):
    found = {(s["kind"], s["name"], s["line"]) for s in symbols.extract(language, source)
             if not s["parent"]}
    assert found == expected


@pytest.mark.parametrize("language,source,owner,members,bases", [
    ("go", DECLARATIONS["go: named types, aliases, groups"][1], "ReadCloser", {"Close"},
     ["Reader"]),
    ("go", DECLARATIONS["go: named types, aliases, groups"][1], "Directive", {"String"}, []),
    ("python", DECLARATIONS["python: newer syntax than the interpreter's, read by lines"][1],
     "Box", {"get", "Inner"}, ["Base"]),
    ("python", DECLARATIONS["python 2: read by lines"][1], "Old", {"run"}, ["object"]),
    ("rust", DECLARATIONS["rust: traits, where clauses, aliases"][1], "Sink", {"write"},
     ["Write"]),
    ("cpp", DECLARATIONS["cpp: macros, attributes and templates around class names"][1],
     "error_type", set(), ["std::runtime_error"]),
    ("cpp", DECLARATIONS["cpp: macros, attributes and templates around class names"][1],
     "Color", set(), []),  # the underlying type is no base
])
def test_declared_types_keep_their_members_and_bases(language, source, owner, members, bases):
    found = symbols.extract(language, source)
    head = next(s for s in found if s["name"] == owner and not s["parent"])
    assert head["bases"] == bases
    assert {s["name"] for s in found if s["parent"] == owner} == members


# Members as (kind, name, line, definition) per type, from declarations modelled on widely used
# APIs; a name listed under None must not be any type's member.
MEMBERS = {
    "java: keyword-like names, annotated and own-line forms, anonymous classes": ("java", """\
public class Latch extends AbstractGate implements Gate {
    private final Sync sync;
    private final Comparator<Node> order = (a, b) -> { return a.hash - b.hash; };

    public Latch(@Min(value = 0, message = "{count}") int count) { this.sync = new Sync(count); }

    /** Waits until the count reaches zero. */
    public void await() throws InterruptedException { sync.acquire(1); }

    public boolean await(long timeout, TimeUnit unit)
            throws InterruptedException {
        return sync.tryAcquire(1, unit.toNanos(timeout));
    }

    public E delete(@SuppressWarnings("unchecked") Object o) { return null; }

    public MatchResult match(@Param(name = "p", required = true) String pattern) { return null; }

    final Node<K,V>[] initTable() { return table; }

    @SafeVarargs
    public static <T extends Comparable<? super T>>
    List<T>
    sorted(T... items) { return null; }

    public Iterator<E> iterator() {
        return new Iterator<E>() {
            public boolean hasNext() { return false; }
            public E next() { return null; }
            public void remove() { }
        };
    }
}
interface Gate {
    void open();
    default boolean isOpen() { return false; }
    void record(Event e);
}
enum Phase {
    START { int step() { return 1; } },
    END(2);
    Phase() { }
    Phase(int n) { }
    int step() { return 0; }
}
""", {"Latch": {("constructor", "Latch", 5, True), ("method", "await", 8, True),
                ("method", "await", 10, True), ("method", "delete", 15, True),
                ("method", "match", 17, True), ("method", "initTable", 19, True),
                ("method", "sorted", 24, True), ("method", "iterator", 26, True)},
      "Gate": {("method", "open", 35, False), ("method", "isOpen", 36, True),
               ("method", "record", 37, False)},
      "Phase": {("constructor", "Phase", 42, True), ("constructor", "Phase", 43, True),
                ("method", "step", 44, True)},
      None: {"hasNext", "next", "remove", "acquire", "tryAcquire"}}),
    "typescript: function-typed parameters, accessors, interfaces, object literals": (
        "typescript", """\
export interface Unsubscribable {
  unsubscribe(): void;
}
export interface Observer<T> {
  next: (value: T) => void;
  closed?: boolean
  complete(): void
}
export class Observable<T> implements Subscribable<T> {
  source: Observable<any> | undefined;
  constructor(subscribe?: (this: Observable<T>, subscriber: Subscriber<T>) => TeardownLogic) {
    if (subscribe) { this._subscribe = subscribe; }
  }
  static create: (...args: any[]) => any = <T>(subscribe?: (s: Subscriber<T>) => TeardownLogic) => {
    return new Observable<T>(subscribe);
  };
  subscribe(observer?: Partial<Observer<T>>): Subscription;
  subscribe(
    observerOrNext?: Partial<Observer<T>> | ((value: T) => void),
    error?: (error: any) => void
  ): Subscription {
    return toSubscriber(observerOrNext, error, { next: () => {}, complete() {} });
  }
  forEach(next: (value: T) => void): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      const subscriber = new SafeSubscriber<T>({ next: (value) => next(value), error: reject });
    });
  }
  getValue(): T { return this._value; }
  get value(): T { return this.getValue(); }
  private handlers = { toggle() { return 1; } };
}
export class TestScheduler extends VirtualTimeScheduler {
  static frameTimeFactor = (1 + 9) * 1;
  run<T>(callback: (helpers: RunHelpers) => T): T {
    const helpers = { expectObservable: (o: any) => ({ toBe: (m: string) => {} }) };
    return callback(helpers);
  }
  @Input() schedule<T>(work: (this: SchedulerAction<T>, state?: T) => void, delay = 0): Subscription {
    return new Action<T>(this, work).schedule(delay);
  }
}
export function pipeFromArray<T, R>(
  fns: Array<UnaryFunction<T, R>>,
  project: (value: T, index: number) => R
): UnaryFunction<T, R> {
  return (input: T) => input as any;
}
""", {"Unsubscribable": {("method", "unsubscribe", 2, False)},
      "Observer": {("method", "next", 5, False), ("attribute", "closed", 6, True),
                   ("method", "complete", 7, False)},
      "Observable": {("attribute", "source", 10, True), ("constructor", "constructor", 11, True),
                     ("method", "create", 14, True), ("method", "subscribe", 17, False),
                     ("method", "subscribe", 18, True), ("method", "forEach", 24, True),
                     ("method", "getValue", 29, True), ("property", "value", 30, True),
                     ("attribute", "handlers", 31, True)},
      "TestScheduler": {("attribute", "frameTimeFactor", 34, True), ("method", "run", 35, True),
                        ("method", "schedule", 39, True)},
      None: {"toBe", "toggle", "expectObservable", "subscriber", "helpers", "Value"}}),
    "javascript: classes with object literals in methods": ("javascript", """\
export class Store {
  constructor(reducer) { this.reducer = reducer; }
  dispatch(action) {
    const api = { getState() { return 1; }, subscribe: (fn) => fn };
    return api;
  }
  static async *entries() { yield 1; }
}
""", {"Store": {("constructor", "constructor", 2, True), ("method", "dispatch", 3, True),
                ("method", "entries", 7, True)},
      None: {"getState", "subscribe"}}),
}


@pytest.mark.parametrize("language,source,expected", MEMBERS.values(), ids=MEMBERS.keys())
def test_every_member_belongs_to_its_own_type(language, source, expected):
    found = symbols.extract(language, source)
    for owner, members in expected.items():
        if owner is None:
            assert not members & {s["name"] for s in found}, "anonymous members listed"
            continue
        assert {(s["kind"], s["name"], s["line"], s["definition"]) for s in found
                if s["parent"] == owner} == members, owner


@pytest.mark.parametrize("language,name,signature,doc", [
    ("java", "initTable", "final Node<K,V>[] initTable()", ""),
    ("java", "sorted", "public static <T extends Comparable<? super T>> List<T> sorted(T... items)",
     ""),
    ("java", "await", "public void await() throws InterruptedException",
     "Waits until the count reaches zero."),
    ("java", "match",
     'public MatchResult match(@Param(name = "p", required = true) String pattern)', ""),
    ("typescript", "schedule", "schedule<T>(work: (this: SchedulerAction<T>, state?: T) => void,"
     " delay = 0): Subscription", ""),
    ("typescript", "pipeFromArray", "export function pipeFromArray<T, R>( fns:"
     " Array<UnaryFunction<T, R>>, project: (value: T, index: number) => R ):"
     " UnaryFunction<T, R>", ""),
])
def test_member_signatures_are_read_whole(language, name, signature, doc):
    source = next(s for lang, s, _ in MEMBERS.values() if lang == language)
    found = next(s for s in symbols.extract(language, source) if s["name"] == name)
    assert (found["signature"], found["doc"]) == (signature, doc)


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


# (file, name, kind): each declared in a fixture above and used in a test file of its language.
FOUND_BY_NAME = [
    ("lib.cpp", "error_type", "class"), ("lib.cpp", "store", "class"),
    ("lib.c", "point_t", "struct"), ("lib.c", "done_fn", "alias"),
    ("lib.go", "Directive", "type"), ("lib.go", "Handler", "type"), ("lib.go", "Named", "alias"),
    ("lib.rs", "Zeroable", "trait"), ("lib.py", "Vector", "alias"),
    ("Lib.java", "Marker", "interface"), ("lib.ts", "Props", "alias"),
]
FIXTURE_OF = {
    "lib.cpp": DECLARATIONS["cpp: macros, attributes and templates around class names"][1],
    "lib.c": DECLARATIONS["c: typedefs, anonymous and tagged structs, function pointers"][1],
    "lib.go": DECLARATIONS["go: named types, aliases, groups"][1],
    "lib.rs": DECLARATIONS["rust: traits, where clauses, aliases"][1],
    "lib.py": DECLARATIONS["python: classes under if and try, type factories"][1],
    "Lib.java": DECLARATIONS["java: annotation types, records, sealed interfaces, enums"][1],
    "lib.ts": DECLARATIONS["typescript: enums, aliases, abstract classes, arrow functions"][1],
}


def test_declared_types_are_found_by_name_before_the_tests_using_them(backend, tmp_path):
    folder = tmp_path / "proj"
    (folder / "tests").mkdir(parents=True)
    for name, text in FIXTURE_OF.items():
        (folder / name).write_text(text, encoding="utf-8")
        # A test file of the same language that names every type many times.
        uses = " ".join(n for _, n, _ in FOUND_BY_NAME) + "\n"
        (folder / "tests" / f"use_{name}").write_text(
            ("// " if not name.endswith(".py") else "# ") + uses * 5, encoding="utf-8")
    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), sync=True))
    assert not r.is_error and structured(r)["failed"] == 0, r
    for file, name, kind in FOUND_BY_NAME:
        info = structured(backend.call("GetClassInfo", pb.GetClassInfoRequest(class_name=name)))
        assert info["found"] is True, name
        assert (info["class"]["kind"], info["class"]["file_path"]) == (kind, str(folder / file))
        found = structured(backend.call("SearchCode", pb.SearchCodeRequest(query=name)))
        assert found["results"][0]["file_path"] == str(folder / file), name
