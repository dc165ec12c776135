"""Code search on a project shaped like a real C++ library: headers with classes and templates,
their sources, and tests, benchmarks and examples that call the same names."""

import math

import pytest

from conftest import pb, structured

from velmo_backend import formats, symbols

PROJECT = {
    "include/tinylog/logger.h": '''
#pragma once
#include <memory>
#include <string>
#include "tinylog/common.h"

namespace tinylog {
// Formats and writes log records to its sinks.
class TINYLOG_API logger {
public:
    explicit logger(std::string name);
    virtual ~logger() = default;
    TINYLOG_DISABLE_COPY(logger);

    // Changes the format of every sink.
    void set_pattern(std::string pattern, pattern_time_type time_type = pattern_time_type::local);
    void flush();

    template<typename... Args>
    void info(const char *fmt, Args &&...args) {
        log(level::info, fmt, std::forward<Args>(args)...);
    }

protected:
    std::string name_;
};
}  // namespace tinylog
''',
    "include/tinylog/common.h": '''
#pragma once
/* Log levels; no C++ in here, the folder's sources make it C++. */
#define TINYLOG_API
enum pattern_time_type { local, utc };
typedef int level_t;
''',
    "include/tinylog/tinylog.h": '''
#pragma once
#include "tinylog/logger.h"

namespace tinylog {
// Sets the format of every registered logger.
TINYLOG_API void set_pattern(std::string pattern);
std::shared_ptr<logger> create_async(std::string logger_name);
}  // namespace tinylog
''',
    "include/tinylog/async_logger.h": '''
#pragma once
#include "tinylog/logger.h"

namespace tinylog {
class thread_pool;
// A logger that hands its records to a thread pool.
class TINYLOG_API async_logger final : public std::enable_shared_from_this<async_logger>,
                                       public logger {
public:
    async_logger(std::string name, std::weak_ptr<thread_pool> pool);
    void flush_();
};
}  // namespace tinylog
''',
    "include/tinylog/details/thread_pool.h": '''
#pragma once
#include <thread>
#include <vector>
#include "tinylog/details/mpmc_blocking_q.h"

namespace tinylog {
namespace details {
// Worker threads that drain the queue of pending records.
class TINYLOG_API thread_pool {
public:
    thread_pool(size_t q_max_items, size_t threads_n);
    ~thread_pool();
    size_t queue_size();
private:
    std::vector<std::thread> threads_;
};
}  // namespace details
}  // namespace tinylog
''',
    "include/tinylog/details/mpmc_blocking_q.h": '''
#pragma once
#include <condition_variable>
#include <mutex>

namespace tinylog {
namespace details {
// Multi producer, multi consumer queue of fixed capacity.
template<typename T>
class mpmc_blocking_queue {
public:
    using item_type = T;
    explicit mpmc_blocking_queue(size_t max_items) : max_items_(max_items) {}
    void enqueue(T &&item) {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        push_cv_.wait(lock, [this] { return size_ < max_items_; });
    }
private:
    std::mutex queue_mutex_;
    std::condition_variable push_cv_;
    size_t size_ = 0, max_items_;
};
}  // namespace details
}  // namespace tinylog
''',
    "include/tinylog/sinks/rotating_file_sink.h": '''
#pragma once
#include <mutex>
#include <string>

namespace tinylog {
namespace sinks {
// Writes to a file, starting a new one past max_size.
template<typename Mutex>
class rotating_file_sink final : public base_sink<Mutex> {
public:
    rotating_file_sink(std::string base_filename, std::size_t max_size, std::size_t max_files);
    static std::string calc_filename(const std::string &filename, std::size_t index);
private:
    void rotate_();
};
using rotating_file_sink_mt = rotating_file_sink<std::mutex>;
}  // namespace sinks
}  // namespace tinylog
''',
    "src/tinylog.cpp": '''
#include "tinylog/tinylog.h"
#include "tinylog/async_logger.h"

namespace tinylog {
void set_pattern(std::string pattern) {
    details::registry::instance().set_formatter(std::move(pattern));
}

std::shared_ptr<logger> create_async(std::string logger_name) {
    auto pool = std::make_shared<details::thread_pool>(8192, 1);
    return std::make_shared<async_logger>(std::move(logger_name), pool);
}
}  // namespace tinylog
''',
    "src/logger.cpp": '''
#include "tinylog/logger.h"

namespace tinylog {
logger::logger(std::string name) : name_(std::move(name)) {}

void logger::set_pattern(std::string pattern, pattern_time_type time_type) {
    for (auto &sink : sinks_) {
        sink->set_pattern(pattern);
    }
}

void logger::flush() { flush_(); }
}  // namespace tinylog
''',
    "src/async.cpp": '''
#include "tinylog/async_logger.h"
#include "tinylog/details/thread_pool.h"

namespace tinylog {
async_logger::async_logger(std::string name, std::weak_ptr<thread_pool> pool)
    : logger(std::move(name)) {}

void async_logger::flush_() { pool_.lock()->post_flush(shared_from_this()); }

namespace details {
thread_pool::thread_pool(size_t q_max_items, size_t threads_n) : q_(q_max_items) {
    for (size_t i = 0; i < threads_n; i++) {
        threads_.emplace_back([this] { worker_loop_(); });
    }
}
thread_pool::~thread_pool() = default;
size_t thread_pool::queue_size() { return q_.size(); }
}  // namespace details
}  // namespace tinylog
''',
    "tests/test_async.cpp": '''
#include "includes.h"

TEST_CASE("async_logger flushes", "[async]") {
    auto tp = std::make_shared<tinylog::details::thread_pool>(128, 1);
    auto logger = std::make_shared<tinylog::async_logger>("as", tp);
    tinylog::set_pattern("%v");
    logger->set_pattern("[%^%l%$] %v");
    logger->flush();
    tinylog::async_logger copy_of_logger("as2", tp);
    REQUIRE(tp->queue_size() == 0);
}

TEST_CASE("thread_pool with async_logger", "[async]") {
    tinylog::details::thread_pool pool(16, 2);
    tinylog::async_logger first("a", pool), second("b", pool);
    tinylog::details::mpmc_blocking_queue<int> q(4);
    q.enqueue(1);
}
''',
    "tests/test_rotating.cpp": '''
#include "includes.h"

TEST_CASE("rotating_file_sink rotates", "[rotating_file_sink]") {
    auto sink = std::make_shared<tinylog::sinks::rotating_file_sink_mt>("rotating_log", 1024, 3);
    auto calc = tinylog::sinks::rotating_file_sink<std::mutex>::calc_filename("rotating_log", 1);
    tinylog::sinks::rotating_file_sink<std::mutex> other("rotating_file_sink_log", 10, 1);
    REQUIRE(calc == "rotating_log.1");
}
''',
    "tests/test_queue.cpp": '''
#include "includes.h"

TEST_CASE("mpmc_blocking_queue enqueue", "[mpmc_blocking_queue]") {
    tinylog::details::mpmc_blocking_queue<int> q(2);
    q.enqueue(1);
    tinylog::details::mpmc_blocking_queue<int> other_q(8);
    other_q.enqueue(2);
}
''',
    "bench/async_bench.cpp": '''
#include "tinylog/tinylog.h"
#include "tinylog/async_logger.h"

static void bench_mt(int howmany, std::shared_ptr<tinylog::logger> log, size_t thread_count);

int main(int argc, char *argv[]) {
    tinylog::set_pattern("[%^%l%$] %v");
    auto tp = std::make_shared<tinylog::details::thread_pool>(8192, 4);
    auto async_logger = tinylog::create_async("async_logger");
    tinylog::async_logger direct("async_logger", tp);
    bench_mt(1000000, async_logger, 4);
    tinylog::set_pattern("%v");
    return 0;
}
''',
    "example/example.cpp": '''
#include "tinylog/tinylog.h"

int main() {
    tinylog::set_pattern("*** [%H:%M:%S %z] [thread %t] %v ***");
    auto logger = tinylog::create_async("example");
    logger->flush();
}
''',
}

# Each class and free function with the file that defines it.
DEFINED_IN = {
    "logger": "include/tinylog/logger.h",
    "async_logger": "include/tinylog/async_logger.h",
    "thread_pool": "include/tinylog/details/thread_pool.h",
    "mpmc_blocking_queue": "include/tinylog/details/mpmc_blocking_q.h",
    "rotating_file_sink": "include/tinylog/sinks/rotating_file_sink.h",
    "set_pattern": "src/tinylog.cpp",
    "create_async": "src/tinylog.cpp",
}

C_PROJECT = {
    "list.h": '''
#ifndef LIST_H
#define LIST_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
/* A list node; class and namespace in a comment count for nothing. */
struct list_node { struct list_node *next; };
size_t list_length(const struct list_node *head);
#ifdef __cplusplus
}
#endif
#endif
''',
    "list.c": '''
#include "list.h"
size_t list_length(const struct list_node *head) {
    size_t n = 0;
    for (; head; head = head->next) n++;
    return n;
}
''',
}


def write_tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return root


@pytest.fixture
def project(backend, tmp_path):
    for name, files in (("tinylog", PROJECT), ("clist", C_PROJECT)):
        folder = write_tree(tmp_path / name, files)
        r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
            directory_path=str(folder), sync=True))
        assert not r.is_error and structured(r)["ingested"] == len(files), r.text
    backend.tmp = tmp_path
    return backend


def line_of(rel_path, needle):
    """The line number of the first line of a fixture file that holds needle."""
    lines = PROJECT[rel_path].split("\n")
    return next(i for i, line in enumerate(lines, 1) if needle in line)


def rel(path, backend):
    return str(path).removeprefix(str(backend.tmp) + "/").split("/", 1)[1]


def code_search(backend, query, **kw):
    r = backend.call("SearchCode", pb.SearchCodeRequest(query=query, **kw))
    assert not r.is_error, r.error
    return structured(r)["results"]


# --- which headers are C++ ------------------------------------------------------------------

@pytest.mark.parametrize("text,expected", [
    ("#include <vector>\nint count();\n", "cpp"),
    ("#include <stdio.h>\n#include <sys/types.h>\nint count(void);\n", "c"),
    ("namespace tl {\nint count();\n}\n", "cpp"),
    ("template <typename T> T twice(T v);\n", "cpp"),
    ("class Box final : public Base {\n};\n", "cpp"),
    ("struct box {\n public:\n  int n;\n};\n", "cpp"),
    ("int n = std::max(1, 2);\n", "cpp"),
    ("#include \"detail/box.hpp\"\n", "cpp"),
    ("void *p = nullptr;\n", "cpp"),
    ("struct box { int n; };\ntypedef struct box box_t;\n", "c"),
    ("// class Box { namespace std::vector\n/* template <T> */\nint n;\n", "c"),
    ("const char *s = \"class A { std::x }\";\n", "c"),
    ("#ifdef __cplusplus\nextern \"C\" {\n#endif\nint f(void);\n", "c"),
])
def test_a_header_is_cpp_when_its_content_says_so(text, expected):
    assert formats.header_language(text, folder_is_cpp=False) == expected
    assert formats.header_language(text, folder_is_cpp=True) == "cpp"


@pytest.mark.parametrize("names,expected", [
    (["a.h", "a.cpp"], True),
    (["a.h", "b.hpp"], True),
    (["a.h", "a.cc", "b.c"], True),
    (["a.h", "a.c"], False),
    (["a.h", "a.c", "b.c", "t.cc"], False),  # a C library with a C++ test stays C
    (["a.h", "README.md"], False),
])
def test_a_folder_is_cpp_when_it_holds_cpp_sources(names, expected):
    assert formats.folder_is_cpp(names) is expected


def test_headers_of_a_cpp_project_are_cpp_everywhere(project):
    listing = structured(project.call("ListDocuments", pb.ListDocumentsRequest(limit=100)))
    languages = {rel(d["file_path"], project): d["language"] for d in listing["documents"]}
    assert {languages[p] for p in PROJECT if p.endswith(".h")} == {"cpp"}
    assert languages["list.h"] == "c"

    found = {rel(r["file_path"], project) for r in code_search(project, "async_logger",
                                                                language="cpp", top_k=20)}
    assert "include/tinylog/async_logger.h" in found
    assert not {r["file_path"] for r in code_search(project, "async_logger", language="c")}
    assert {rel(r["file_path"], project) for r in code_search(project, "list_length",
                                                              language="c")} == {"list.c", "list.h"}
    info = project.call("GetClassInfo", pb.GetClassInfoRequest(class_name="async_logger"))
    assert info.text.startswith("class async_logger (cpp)")


@pytest.mark.parametrize("folder_files,expected", [
    ({"plain.h": "int plain(void);\n", "plain.cpp": "int plain() { return 1; }\n"}, "cpp"),
    ({"plain.h": "int plain(void);\n", "plain.c": "int plain(void) { return 1; }\n"}, "c"),
])
def test_a_single_header_takes_its_folder_into_account(backend, tmp_path, folder_files, expected):
    write_tree(tmp_path / "one", folder_files)
    r = backend.call("IngestFile", pb.IngestFileRequest(file_path=str(tmp_path / "one/plain.h"),
                                                        job_id="h-1"))
    assert not r.is_error, r.error
    backend.wait_log("Ingestion completed [job=h-1]")
    listing = structured(backend.call("ListDocuments", pb.ListDocumentsRequest()))
    assert [d["language"] for d in listing["documents"]] == [expected]


def test_a_header_ingested_as_c_before_is_read_again_as_cpp(backend, tmp_path):
    folder = write_tree(tmp_path / "lib", {"box.h": "int box_size(void);\n"})
    request = pb.IngestDocumentsDirectoryRequest(directory_path=str(folder), sync=True)
    assert structured(backend.call("IngestDocumentsDirectory", request))["ingested"] == 1
    write_tree(folder, {"box.cpp": "int box_size() { return 4; }\n"})
    again = structured(backend.call("IngestDocumentsDirectory", request))
    assert (again["ingested"], again["skipped"]) == (2, 0)
    listing = structured(backend.call("ListDocuments", pb.ListDocumentsRequest()))
    assert {d["language"] for d in listing["documents"]} == {"cpp"}


# --- definitions and declarations, never call sites ----------------------------------------

@pytest.mark.parametrize("line,kept", [
    ("void set_pattern(std::string pattern);", True),
    ("TINYLOG_API void set_pattern(std::string);", True),
    ("static void bench_mt(int howmany, std::shared_ptr<logger> log, size_t n);", True),
    ("int plain(int);", True),
    ("void set_level(level::level_enum);", True),
    ("void on_done(void (*cb)(int code));", True),
    ("template<typename... Args> void emit(Args &&...args);", True),
    ("void set_pattern(std::string p) { apply(p); }", True),
    ("void print(const T& value, ::std::ostream* os);", True),
    ("void split(const ::std::string& s, char d, ::std::vector<::std::string>* out);", True),
    ("tinylog::set_pattern(\"[%^%l%$] %v\");", False),
    ("set_pattern(\"%v\");", False),
    ("static Foo global_foo(42);", False),
    ("Foo other(bar);", False),
    ("Foo sum(a + b, c);", False),
    ("TEST_CASE(\"rotating\", \"[tag]\") {\n}", False),
])
def test_a_declaration_is_told_from_a_call_at_file_scope(line, kept):
    names = [s["name"] for s in symbols.extract("cpp", line + "\n")]
    assert bool(names) is kept, names


def test_calls_inside_function_bodies_are_no_declarations():
    source = ("void run() {\n"
              "    tinylog::set_pattern(\"%v\");\n"
              "    Foo local(1, 2);\n"
              "    std::string name(make_name());\n"
              "    if (ready) { tinylog::details::registry::instance(); }\n"
              "}\n")
    assert [(s["name"], s["line"]) for s in symbols.extract("cpp", source)] == [("run", 1)]


def test_members_of_local_classes_and_specializations_are_declarations():
    source = ("Test* make(Factory f) {\n"
              "  class Impl : public Base {\n   public:\n    explicit Impl(Factory f) : f_(f) {}\n"
              "    Test* create() override { return f_(); }\n  };\n  return new Impl(f);\n}\n"
              "template <typename M>\nstruct Policy<M, false> {\n"
              "  static void init(Matcher& m, M impl) { m.set(impl); }\n};\n")
    found = [(s["name"], s["parent"], s["line"]) for s in symbols.extract("cpp", source)]
    assert found == [("Impl", "", 2), ("make", "", 1), ("Impl", "Impl", 4),
                     ("create", "Impl", 5), ("init", "", 11)]


def test_a_body_opened_under_if_and_else_hides_nothing_after_it():
    source = ("#ifdef WIDE\nint run(wchar_t *a) {\n#else\nint run(char *a) {\n#endif\n"
              "  call(a);\n  return 0;\n}\n\nint after(int x) { return x; }\n")
    assert [(s["name"], s["line"]) for s in symbols.extract("c", source)] == [
        ("run", 2), ("run", 4), ("after", 10)]


def test_function_details_give_declarations_and_definitions_only(project):
    r = project.call("GetFunctionDetails", pb.GetFunctionDetailsRequest(function_name="set_pattern"))
    matches = structured(r)["matches"]
    found = [(rel(m["file_path"], project), m["line"], m["definition"], m["parent"])
             for m in matches]
    assert found == [
        ("src/logger.cpp", line_of("src/logger.cpp", "void logger::set_pattern"), True, "logger"),
        ("src/tinylog.cpp", line_of("src/tinylog.cpp", "void set_pattern"), True, ""),
        ("include/tinylog/logger.h", line_of("include/tinylog/logger.h", "void set_pattern"),
         False, "logger"),
        ("include/tinylog/tinylog.h", line_of("include/tinylog/tinylog.h", "void set_pattern"),
         False, ""),
    ]
    assert "method logger.set_pattern (cpp, definition)" in r.text
    assert "function set_pattern (cpp, declaration)" in r.text
    assert f"src/tinylog.cpp:{found[1][1]:.0f}" in r.text
    assert "bench/" not in r.text and "tests/" not in r.text and "example/" not in r.text

    qualified = structured(project.call("GetFunctionDetails", pb.GetFunctionDetailsRequest(
        function_name="tinylog::logger::set_pattern")))
    assert [m["definition"] for m in qualified["matches"]] == [True, False]


def test_class_info_lists_members_with_file_and_line(project):
    r = project.call("GetClassInfo", pb.GetClassInfoRequest(class_name="thread_pool"))
    members = structured(r)["members"]
    header = "include/tinylog/details/thread_pool.h"
    assert [(m["name"], rel(m["file_path"], project), m["definition"]) for m in members] == [
        ("thread_pool", "src/async.cpp", True),
        ("~thread_pool", "src/async.cpp", True),
        ("queue_size", "src/async.cpp", True),
        ("thread_pool", header, False),
        ("~thread_pool", header, False),
        ("queue_size", header, False),
    ]
    assert (f"- method size_t queue_size()  (declaration, {project.tmp}/tinylog/{header}:"
            f"{line_of(header, 'queue_size')})") in r.text.splitlines()
    logger = structured(project.call("GetClassInfo", pb.GetClassInfoRequest(class_name="logger")))
    assert "TINYLOG_DISABLE_COPY" not in {m["name"] for m in logger["members"]}


# --- the defining file first -------------------------------------------------------------------

@pytest.mark.parametrize("name", DEFINED_IN)
def test_a_search_for_a_name_ranks_its_defining_file_first(project, name):
    results = code_search(project, name, top_k=10)
    ranked = [rel(r["file_path"], project) for r in results]
    assert ranked[0] == DEFINED_IN[name], ranked
    scores = [r["score"] for r in results]
    assert scores == sorted(scores, reverse=True) and scores[0] == 1.0


def test_a_declaration_comes_before_the_users_of_a_name(project):
    ranked = [rel(r["file_path"], project) for r in code_search(project, "create_async", top_k=10)]
    assert ranked[:2] == ["src/tinylog.cpp", "include/tinylog/tinylog.h"]
    assert set(ranked[2:]) <= {"bench/async_bench.cpp", "example/example.cpp"}


def test_the_defining_chunk_of_a_long_header_is_the_one_lifted(backend, tmp_path):
    # Forward declarations of the name and of longer names come first, in another chunk.
    filler = "".join(f"// Widget note {i}: widgets are drawn in layers.\nint layer_{i}();\n\n"
                     for i in range(40))
    header = ("#pragma once\nnamespace ui {\nclass Widget;\nclass WidgetFactory;\n"
              "Widget* make_widget();\n\n" + filler +
              "// Something drawn on screen.\nclass Widget {\n public:\n  void draw();\n};\n}\n")
    folder = write_tree(tmp_path / "ui", {"widget.h": header,
                                          "widget_test.cpp": "WidgetFactory f; Widget w, v, x;\n"})
    backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), sync=True))
    top = code_search(backend, "Widget")[0]
    assert top["file_name"] == "widget.h" and "class Widget {" in top["text"], top["text"]
    # The chunk of the forward declarations holds both words but defines neither: the file
    # that uses them most ranks first.
    assert code_search(backend, "Widget WidgetFactory")[0]["file_name"] == "widget_test.cpp"


def test_a_member_named_with_its_class_ranks_first(project):
    ranked = [rel(r["file_path"], project) for r in code_search(project, "logger::set_pattern")]
    assert ranked[0] == "src/logger.cpp"


def test_the_boost_keeps_to_the_filters_and_to_chunks_holding_every_word(project):
    # No chunk defining thread_pool says "benchmark": nothing is lifted above the text scores
    # (which no cut may hide: no passage says "benchmark", so they are partial matches).
    scores = [r["score"] for r in code_search(project, "thread_pool benchmark", top_k=20,
                                              score_threshold=0.0)]
    assert scores and max(scores) < 0.99
    assert code_search(project, "thread_pool", language="c") == []



# --- arguments out of range ------------------------------------------------------------------

@pytest.mark.parametrize("method,request_,message", [
    ("SearchCode", pb.SearchCodeRequest(query="x", top_k=-5),
     "top_k must be between 1 and 100, or 0 for the default of 5; got -5"),
    ("SearchCode", pb.SearchCodeRequest(query="x", top_k=101), "got 101"),
    ("SearchDocuments", pb.SearchDocumentsRequest(query="x", top_k=2147483647), "got 2147483647"),
    ("SearchApiDocs", pb.SearchApiDocsRequest(query="x", top_k=-1), "top_k must be between 1"),
    ("SearchCode", pb.SearchCodeRequest(query="x", score_threshold=7),
     "score_threshold must be between 0.0 and 1.0 (left out for the default of 0.5); got 7"),
    ("SearchDocuments", pb.SearchDocumentsRequest(query="x", score_threshold=-0.1), "got -0.1"),
    ("SearchDocuments", pb.SearchDocumentsRequest(query="x", score_threshold=math.nan),
     "got nan"),
    ("ListDocumentSources", pb.ListDocumentSourcesRequest(limit=-1),
     "limit must be 0 (all) or more; got -1"),
    ("ListDocumentSources", pb.ListDocumentSourcesRequest(offset=-3),
     "offset must be 0 or more; got -3"),
])
def test_arguments_out_of_range_are_refused_with_their_range(backend, method, request_, message):
    r = backend.call(method, request_)
    assert r.is_error and message in r.error, r.error


def test_arguments_at_the_ends_of_their_range_are_taken(project):
    for top_k, threshold in ((1, 1.0), (100, 0.01), (0, 0)):
        r = project.call("SearchCode", pb.SearchCodeRequest(query="logger", top_k=top_k,
                                                            score_threshold=threshold))
        assert not r.is_error, r.error
        used = structured(r)
        # A threshold sent is the one used, 0 (no cut) included.
        assert (used["top_k"], used["score_threshold"]) == (top_k or 5, threshold)


@pytest.mark.parametrize("method,request_,shown", [
    ("IngestFile", pb.IngestFileRequest(file_path="relative.md"), "File not found: relative.md"),
    ("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(directory_path="docs/x"),
     "Directory not found: docs/x"),
])
def test_a_relative_path_not_found_says_where_it_was_looked_for(backend, method, request_, shown):
    r = backend.call(method, request_)
    assert r.is_error
    assert r.error == (f"{shown} (a relative path is taken from {backend.root};"
                       " give an absolute path)")
    absolute = backend.call("IngestFile", pb.IngestFileRequest(file_path="/no/such/file.md"))
    assert absolute.error == "File not found: /no/such/file.md"
