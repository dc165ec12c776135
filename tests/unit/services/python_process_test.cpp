/*
 * Exercises how a Python child process is chosen, given its environment and listened to. Install
 * builds a fresh folder tree after a given host's conventions; as these are passed in, Windows
 * rules can be checked on a POSIX machine. The output tests push text through a real pipe with
 * feed: readOutput splits it into lines, passes them with a level to the callback of Captured, and
 * writes its own records to a logger whose capture the test then inspects. The spawn test covers
 * the refusal of a missing interpreter.
 */
#include "services/python_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "capture_output.h"

namespace velmo::services {
namespace {

namespace fs = std::filesystem;

// An installation folder with a virtual environment and, optionally, the private interpreter.
struct Install {
  fs::path root;
  fs::path venv;
  // Clears what an earlier run left under the same name first; otherwise an old private
  // interpreter could still be found in an install that is meant to have none. Each test therefore
  // needs its own name.
  Install(const std::string& name, const platform::HostConventions& host, bool bundled) {
    root = fs::path(::testing::TempDir()) / ("install_" + name);
    fs::remove_all(root);
    venv = root / ".venv";
    touch(venv / host.venvInterpreter);
    if (bundled) touch(root / host.bundledInterpreter);
  }
  // The files are empty and not executable, so they serve tests that look for an interpreter but
  // never start it.
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
  }
};

// Returns every entry of that name, so a duplicate shows up as a size of 2. The "=" in the prefix
// keeps PATH from matching PATHEXT, and the comparison minds case even for a Windows environment.
std::vector<std::string> with(std::vector<std::string> env, const std::string& name) {
  std::vector<std::string> out;
  for (auto& e : env) {
    if (e.rfind(name + "=", 0) == 0) out.push_back(e);
  }
  return out;
}

TEST(InterpreterTest, PrivateInterpreterWinsOverTheVirtualEnvironment) {
  const auto& host = platform::PosixConventions();
  Install plain("plain", host, false);
  EXPECT_EQ(getPythonExecutable(plain.venv.string()), (plain.venv / "bin/python").string());
  EXPECT_EQ(findBundledPython(plain.venv.string()), "");

  Install bundled("bundled", host, true);
  // The private interpreter is looked for beside the venv, not in it: from root/.venv the search
  // goes to root/bin/python/bin/python3. The venv's own interpreter exists here too, so this shows
  // which one is preferred.
  auto exe = getPythonExecutable(bundled.venv.string());
  EXPECT_EQ(exe, (bundled.root / "bin/python/bin/python3").string());
  EXPECT_TRUE(isBundledPython(exe));
  EXPECT_FALSE(isBundledPython((bundled.venv / "bin/python").string()));
  // A trailing separator on the venv folder still finds the installation root.
  EXPECT_EQ(getPythonExecutable(bundled.venv.string() + "/"), exe);

  // A venv interpreter that does not exist is still the answer; the spawn reports it.
  EXPECT_EQ(getPythonExecutable("/nonexistent/.venv"), "/nonexistent/.venv/bin/python");
  // The path need not exist: the answer comes from its shape under the given host's conventions.
  EXPECT_TRUE(isBundledPython(R"(C:\Velmo\bin\python\python.exe)", platform::WindowsConventions()));
}

TEST(BuildEnvTest, SearchPathAndVariablesPerHost) {
  struct Case {
    const char* name;
    const platform::HostConventions* host;
    bool bundled;
    std::vector<std::string> inherited;
    // Expected search path entry; {dirs} stands for the interpreter folders joined.
    std::string path;
    bool virtualEnv;
  };
  const auto* posix = &platform::PosixConventions();
  const auto* win = &platform::WindowsConventions();
  const std::vector<Case> cases = {
      {"posix_venv", posix, false, {"HOME=/h", "PATH=/usr/bin"}, "PATH={dirs}:/usr/bin", true},
      {"posix_bundled", posix, true, {"PATH=/usr/bin"}, "PATH={dirs}:/usr/bin", false},
      {"posix_no_path", posix, false, {"HOME=/h"}, "PATH={dirs}", true},
      // On a POSIX host "Path" is an unrelated variable: kept, and PATH is added.
      {"posix_other_spelling", posix, false, {"Path=/x"}, "PATH={dirs}", true},
      {"win_venv", win, false, {"Path=C:\\Windows"}, "PATH={dirs};C:\\Windows", true},
      {"win_bundled", win, true, {"path=C:\\W"}, "PATH={dirs};C:\\W", false},
      {"win_no_path", win, false, {"TEMP=t"}, "PATH={dirs}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install inst(c.name, *c.host, c.bundled);
    // Rebuilds the expected folders from the same conventions buildEnv gets, in their order and
    // with the host's separator. An empty entry in bundledSearchDirs stands for the interpreter's
    // own folder.
    std::string dirs;
    if (c.bundled) {
      fs::path dir = (inst.root / c.host->bundledInterpreter).parent_path();
      for (const auto& sub : c.host->bundledSearchDirs) {
        if (!dirs.empty()) dirs += c.host->pathListSeparator;
        dirs += sub.empty() ? dir.string() : (dir / sub).string();
      }
    } else {
      dirs = (inst.venv / c.host->venvScriptsDir).string();
    }
    std::string path = c.path;
    // 6 is the length of "{dirs}". For posix_venv the result is PATH=<venv scripts
    // folder>:/usr/bin.
    path.replace(path.find("{dirs}"), 6, dirs);

    auto env = buildEnv(inst.venv.string(), {}, c.inherited, *c.host);
    auto paths = with(env, "PATH");
    // Exactly one entry, spelled PATH, even where Windows inherited "Path" or "path": that value
    // is merged into it rather than kept beside it. The check must be an ASSERT, as the next line
    // reads the first element.
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], path);
    // VIRTUAL_ENV belongs to the venv interpreter alone; with the private interpreter it must be
    // absent, not empty.
    EXPECT_EQ(with(env, "VIRTUAL_ENV").size(), c.virtualEnv ? 1u : 0u);
    if (c.virtualEnv) EXPECT_EQ(with(env, "VIRTUAL_ENV")[0], "VIRTUAL_ENV=" + inst.venv.string());
    EXPECT_EQ(with(env, "PYTHONUNBUFFERED"), std::vector<std::string>{"PYTHONUNBUFFERED=1"});
    EXPECT_EQ(with(env, "PYTHONIOENCODING"), std::vector<std::string>{"PYTHONIOENCODING=utf-8"});
    // An empty key was passed, so the variable is left out altogether.
    EXPECT_TRUE(with(env, "VELMO_ENCRYPTION_KEY").empty());
    for (const auto& e : c.inherited) {
      // Skips the search path, which was changed on purpose. For a host that ignores case, any
      // name starting with P is skipped, which is enough for these inputs; HOME, TEMP and the
      // POSIX "Path" must come through unchanged.
      if (e.rfind("PATH=", 0) != 0 &&
          !(c.host->envNamesIgnoreCase && (e[0] == 'P' || e[0] == 'p'))) {
        EXPECT_NE(std::find(env.begin(), env.end(), e), env.end()) << e;
      }
    }
  }
}

TEST(BuildEnvTest, AddedVariablesReplaceInheritedOnesAndTheKeyIsHex) {
  Install inst("key", platform::PosixConventions(), false);
  std::vector<uint8_t> key(32);
  // The bytes run 1, 9, 17 up to 249, all different, so a swapped order would show. The first two
  // are below 16 and prove that each byte gets two digits ("01", "09"); later ones such as 161
  // ("a1") fix the letters as lower case.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 8 + 1);
  auto env = buildEnv(inst.venv.string(), key,
                      {"PYTHONUNBUFFERED=0", "VELMO_ENCRYPTION_KEY=old", "KEEP=1"},
                      platform::PosixConventions());
  // Comparing with a one-element list proves both the new value and that the inherited entry is
  // gone.
  EXPECT_EQ(with(env, "PYTHONUNBUFFERED"), std::vector<std::string>{"PYTHONUNBUFFERED=1"});
  EXPECT_EQ(with(env, "VELMO_ENCRYPTION_KEY"),
            std::vector<std::string>{"VELMO_ENCRYPTION_KEY="
                                     "01091119212931394149515961697179818991"
                                     "99a1a9b1b9c1c9d1d9e1e9f1f9"});
  EXPECT_EQ(with(env, "KEEP"), std::vector<std::string>{"KEEP=1"});

  // Only a key of exactly 32 bytes is handed on.
  auto shortKey =
      buildEnv(inst.venv.string(), std::vector<uint8_t>(16, 1), {}, platform::PosixConventions());
  EXPECT_TRUE(with(shortKey, "VELMO_ENCRYPTION_KEY").empty());

  // Windows compares names without case: an inherited "pythonunbuffered" gives way too.
  Install winInst("key_win", platform::WindowsConventions(), false);
  auto win =
      buildEnv(winInst.venv.string(), {}, {"pythonunbuffered=0"}, platform::WindowsConventions());
  EXPECT_TRUE(with(win, "pythonunbuffered").empty());
}

TEST(PythonLevelTest, TagsDecideTheLevel) {
  struct Case {
    const char* line;
    const char* defaultLevel;
    const char* level;
  };
  // The default level is used only when nothing in the line decides. Of two tags the graver one
  // wins, as in "[error] [info] both". A warning needs its brackets, while "a nonfatal hiccup"
  // counts as an error without any.
  const Case cases[] = {
      {"[warning] low disk", "ERROR", "WARN"},
      {"2024 [WARN] x", "INFO", "WARN"},
      {"Traceback (most recent call last):", "ERROR", "ERROR"},
      {"plain output", "INFO", "INFO"},
      {"a nonfatal hiccup", "INFO", "ERROR"},
      {"[critical] db", "INFO", "ERROR"},
      {"[error] [info] both", "INFO", "ERROR"},
      {"[info] started", "ERROR", "INFO"},
      {"[debug] detail", "INFO", "DEBUG"},
      {"WARN without brackets", "INFO", "INFO"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detectPythonLevel(c.line, c.defaultLevel), c.level) << c.line;
}

struct Captured {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;
  // The callback holds a pointer to this object, so the Captured must outlive the reading. Level
  // and line arrive as views and are copied into strings, which stay valid after the call.
  LineCallback callback() {
    return [this](std::string_view level, std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(level, line);
    };
  }
};

// Runs readOutput over a pipe fed with text by a writer thread.
void feed(const std::string& text, std::string_view defaultLevel, Captured& out,
          logging::Logger logger) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Writing needs its own thread: a pipe holds a limited amount, so a long text written before
  // anyone reads would block for good. The thread takes its own copy of the descriptor and closes
  // it at the end, which is what gives the reader its end of stream.
  std::thread writer([&, fd = fds[1]] {
    size_t done = 0;
    while (done < text.size()) {
      // A write may take only part of the text, so the rest is offered again from done onwards. On
      // an error the loop ends, but the close below still runs and the reader is not left waiting.
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  // Runs on the test's own thread and returns once the writer has closed its end.
  readOutput(fds[0], defaultLevel, out.callback(), logger);
  // The writer uses text by reference, so it has to finish before this function returns.
  writer.join();
}

TEST(ReadOutputTest, LinesLevelsAndLineEnds) {
  std::shared_ptr<testing::CaptureOutput> capture;
  auto logger = testing::CapturingLogger(capture);
  Captured out;
  // Five lines go in and four come out. The blank one is dropped, "\r" is removed with the line
  // end, spaces around the text stay, and the last line counts though no newline follows it.
  feed("[INFO] up\r\n\nuntagged\n  [error] broke  \nlast without end", "ERROR", out, logger);
  ASSERT_EQ(out.lines.size(), 4u);
  EXPECT_EQ(out.lines[0], (std::pair<std::string, std::string>{"INFO", "[INFO] up"}));
  EXPECT_EQ(out.lines[1], (std::pair<std::string, std::string>{"ERROR", "untagged"}));
  EXPECT_EQ(out.lines[2], (std::pair<std::string, std::string>{"ERROR", "  [error] broke  "}));
  EXPECT_EQ(out.lines[3], (std::pair<std::string, std::string>{"ERROR", "last without end"}));

  // Only the tagged error line reaches the server's log; the untagged stderr lines do not.
  auto errors = capture->WithMessage("Python error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["python"], "  [error] broke  ");
  auto end = capture->WithMessage("Finished reading process output (EOF)");
  ASSERT_EQ(end.size(), 1u);
  // The total includes the blank line the callback never saw. The error count is 1 although three
  // lines carry the level ERROR, because two of them have it only from the default.
  EXPECT_EQ(end[0]["total_lines_read"], 5);
  EXPECT_EQ(end[0]["error_lines"], 1);
}

TEST(ReadOutputTest, ErrorLoggingIsCappedButEveryLineIsCaptured) {
  std::shared_ptr<testing::CaptureOutput> capture;
  auto logger = testing::CapturingLogger(capture);
  Captured out;
  std::string text;
  for (int i = 1; i <= 150; ++i) text += "[ERROR] failure " + std::to_string(i) + "\n";
  feed(text, "INFO", out, logger);
  EXPECT_EQ(out.lines.size(), 150u);
  EXPECT_EQ(out.lines.back().second, "[ERROR] failure 150");
  // The first 100 errors get a record each and the other 50 share a single notice, while the
  // callback still receives all 150.
  EXPECT_EQ(capture->WithMessage("Python error").size(), 100u);
  EXPECT_EQ(capture
                ->WithMessage("Python error logging capped at 100 lines; further errors "
                              "suppressed from Go logger")
                .size(),
            1u);
}

// Error lines during the run (refused uploads, a failed backup, a fault) stay errors in the pane
// and the log, each as it came; the end of the stream is no verdict on them, so a backend that
// is then stopped cleanly never ends with a warning.
TEST(ReadOutputTest, TheEndOfTheStreamIsNoWarningWhateverTheRunLogged) {
  const std::string refusals =
      "2026-12-17 23:08:45,981 [ERROR] velmo: Ingestion failed [job=06a2]: ACKS.gz: binary "
      "content\n"
      "2026-12-17 23:08:46,002 [ERROR] velmo: Ingestion failed: /up/x.png: Unsupported file type\n"
      "[ERROR] Error ingesting file /x/a.bin: binary\n";
  struct Case {
    const char* name;
    std::string text;
    // The fault case expects 4: three refusals plus the [CRITICAL] line. In the first case
    // "error.rs" stands in a line tagged [INFO] and adds nothing.
    int64_t errors;  // 0: the record has no error_lines field
  } cases[] = {
      {"nothing wrong", "[INFO] up\n[INFO] Ingestion complete: path=/x/error.rs, chunks=1\n", 0},
      {"refusals", refusals, 3},
      {"refusals and a fault", refusals + "[CRITICAL] Cannot open the knowledge base /kb: locked\n",
       4},
      {"a backup that failed", "[ERROR] velmo: Backup failed [job=9]: disk full\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<testing::CaptureOutput> capture;
    auto logger = testing::CapturingLogger(capture);
    Captured out;
    feed(c.text, "INFO", out, logger);
    EXPECT_EQ(capture->WithMessage("Python error").size(), static_cast<size_t>(c.errors));
    auto end = capture->WithMessage("Finished reading process output (EOF)");
    ASSERT_EQ(end.size(), 1u);
    // The closing record is at debug level, so it is seen here only because CapturingLogger sets
    // its level to debug.
    EXPECT_EQ(end[0]["level"], "debug");
    // The default of 0 lets a record without the field compare equal to a case that expects no
    // errors.
    EXPECT_EQ(end[0].value("error_lines", int64_t{0}), c.errors);
    for (const auto& record : capture->Records()) {
      EXPECT_NE(record.value("level", ""), "warn") << record.dump();
    }
  }
}

TEST(ReadOutputTest, OverlongLineIsCutAndTheStreamKeepsFlowing) {
  std::shared_ptr<testing::CaptureOutput> capture;
  auto logger = testing::CapturingLogger(capture);
  Captured out;
  // The excess is thrown away up to the newline, not passed on as a second line, so "next" still
  // arrives as a line of its own. The 4321 dropped bytes do not include the newline.
  std::string text = std::string(kMaxLineBytes + 4321, 'x') + "\nnext\n";
  feed(text, "INFO", out, logger);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0].second.size(), kMaxLineBytes);
  EXPECT_EQ(out.lines[1].second, "next");
  auto warn = capture->WithMessage("Python output line too long; truncated");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["dropped_bytes"], 4321);

  // A line of exactly the limit is whole.
  Captured exact;
  feed(std::string(kMaxLineBytes, 'y') + "\n", "INFO", exact, logging::Logger());
  ASSERT_EQ(exact.lines.size(), 1u);
  EXPECT_EQ(exact.lines[0].second.size(), kMaxLineBytes);
}

TEST(SpawnTest, MissingInterpreterFailsBeforeAnythingRuns) {
  PythonProcessOptions opts;
  opts.venvPath = "/nonexistent/.venv";
  opts.servicePath = "svc.py";
  opts.workDir = ::testing::TempDir();
  // The callback does nothing because no process starts and no line can arrive. The error names
  // the path that was tried, which is the venv's, as no private interpreter lies beside it.
  auto spawned = SpawnPythonProcess(
      logging::Logger(), [](auto, auto) {}, opts);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().message,
            "Python executable not found: /nonexistent/.venv/bin/python (ensure virtual "
            "environment is set up)");
}

}  // namespace
}  // namespace velmo::services
