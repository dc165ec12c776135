// The set-up's probes against fake programs on PATH: which interpreter is taken, what nvidia-smi
// tells about the GPU and its CUDA version, and that a probe that hangs is stopped with its
// children at its time limit.
#include <gtest/gtest.h>
#include <signal.h>

#include "gpu_torch.h"
#include "launcher/setup_support.h"
#include "python_search.h"
#include "setup_run.h"
#include "support/processes.h"

namespace velmo::launcher {
namespace {

namespace fs = std::filesystem;

using testing::ReadText;
using testing::SetupFolder;

// Each case writes small shell scripts that pose as interpreters, runs searchPython over them and
// compares the choice and the refusals. The refusals must come in search order: VELMO_PYTHON, the
// distribution's interpreter, the names on PATH, then the common folders.
TEST(FindPython, TheFirstCandidateThatCanDoTheWorkWinsAndEveryRefusalIsNamed) {
  struct Fake {
    std::string where;  // "path": the fake bin folder on PATH; "common": a searched folder;
                        // "debian": the distribution's interpreter
    std::string name;
    std::string version;     // what it reports; "fail": its probe fails
    std::string lacks = "";  // a module its module check reports missing; "crash": it fails
  };
  // One search. Names on PATH that do not exist are left out of the refusals, while a missing
  // VELMO_PYTHON or distribution interpreter is listed as "not found".
  struct Case {
    std::string label;
    std::vector<Fake> fakes;
    // Null leaves VELMO_PYTHON unset by the case. The named program need not be among the fakes,
    // which is how the case of a missing one is made.
    const char* chosen;  // VELMO_PYTHON, a name inside the fake bin folder
    std::string found;   // "" none; a bare name; or "common/<name>", "fakebin/<name>", "debian"
    std::vector<std::string> refused;  // "<candidate>: <start of why>", candidates as above
  };
  // Starts with the colon because it is appended to a candidate's name. It may stop before "or
  // newer", since refusals are compared by their start only.
  const std::string old = ": it is \"Python 3.9.5\", and the backend's packages need Python 3.10";
  // The version is judged before the modules: 3.9.5 is refused for its age, while 3.10.4 is new
  // enough and fails only on ssl. Candidates after the chosen one must not show up as refused.
  const std::vector<Case> cases = {
      {"Debian's interpreter before PATH",
       {{"debian", "python3", "3.11.2"}, {"path", "python3", "3.12.1"}},
       nullptr,
       "debian",
       {}},
      {"PATH in order when Debian's is missing",
       {{"path", "python3", "3.12.1"}, {"path", "python", "3.11.0"}},
       nullptr,
       "python3",
       {"debian: not found"}},
      {"failing, old and incomplete ones are passed over, each named",
       {{"debian", "python3", "3.11.2", "venv"},
        {"path", "python3", "fail"},
        {"path", "python", "3.9.5"},
        {"path", "python3.10", "3.10.4", "ssl"},
        {"path", "python3.12", "3.12.3"}},
       nullptr,
       "python3.12",
       {"debian: no working venv module", "python3: \"--version\" failed: exit status 3",
        "python" + old, "python3.10: no working ssl module"}},
      {"a module check that crashes",
       {{"debian", "python3", "3.11.2", "crash"}, {"path", "python3", "3.12.1"}},
       nullptr,
       "python3",
       {"debian: its module check failed: exit status 1: SystemError: broken"}},
      {"the common folders after PATH",
       {{"path", "python3", "3.9.5"}, {"common", "python3.11", "3.11.9"}},
       nullptr,
       "common/python3.11",
       {"debian: not found", "python3" + old}},
      {"nothing usable",
       {{"path", "python3", "3.9.5"}, {"common", "python3", "3.12.0", "ensurepip"}},
       nullptr,
       "",
       {"debian: not found", "python3" + old, "common/python3: no working ensurepip module"}},
      {"VELMO_PYTHON first",
       {{"debian", "python3", "3.11.2"}, {"path", "mine", "3.10.2"}},
       "mine",
       "fakebin/mine",
       {}},
      {"an unfit VELMO_PYTHON is named and the search goes on",
       {{"debian", "python3", "3.11.2"}, {"path", "mine", "3.12.1", "ssl"}},
       "mine",
       "debian",
       {"fakebin/mine: no working ssl module"}},
      {"a VELMO_PYTHON that does not exist",
       {{"path", "python3", "3.12.1"}},
       "mine",
       "python3",
       {"fakebin/mine: not found", "debian: not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case keeps fakes, settings and log lines of one case out of the next.
    SetupFolder folder;
    // Only the fakes: the machine's own interpreters would answer too.
    folder.env.Set("PATH", folder.fakebin().string());
    // Both places lie outside the fake bin folder, so a program in them can be found only through
    // the arguments of searchPython, not through PATH.
    const fs::path common = folder.root() / "common";
    const fs::path debian = folder.root() / "debian" / "python3";
    fs::create_directories(common);
    fs::create_directories(debian.parent_path());
    for (const auto& fake : c.fakes) {
      // For "debian" the name in the table is not used: the file is always debian/python3.
      const fs::path program = fake.where == "debian"   ? debian
                               : fake.where == "common" ? common / fake.name
                                                        : folder.fakebin() / fake.name;
      // Status 3 is what the refusal "exit status 3" in the table refers to.
      const std::string answer =
          fake.version == "fail" ? "exit 3" : "echo 'Python " + fake.version + "'; exit 0";
      // "OK" is the answer of an interpreter that lacks nothing.
      std::string modules = "echo OK";
      if (fake.lacks == "crash") {
        // Two lines are printed, but the expected refusal quotes only "SystemError: broken", so
        // the reason must come from the last line and not from the traceback's heading.
        modules = "echo 'Traceback (most recent call last):'; echo 'SystemError: broken'; exit 1";
      } else if (!fake.lacks.empty()) {
        // The escaped quotes are needed because the shell would otherwise take the parentheses as
        // syntax. With "ssl" the script prints: no working ssl module (ImportError: gone).
        modules = "echo \"no working " + fake.lacks + " module (ImportError: gone)\"";
      }
      // The script looks only at its first argument: --version gives the version, and -c gives the
      // module answer whatever code follows. It may use shell built-ins such as echo and exit
      // only, because PATH holds nothing but the fakes.
      testing::WriteText(program, "#!/bin/sh\ncase \"$1\" in --version) " + answer + " ;; -c) " +
                                      modules + " ;; esac\nexit 0\n");
      // Without the execute bit the file could not be started as a program.
      fs::permissions(program, fs::perms::owner_all);
    }
    if (c.chosen) folder.env.Set("VELMO_PYTHON", (folder.fakebin() / c.chosen).string());
    // Turns the table's short names into this case's real paths and keeps what follows, so it
    // serves refusals too: "debian: not found" becomes "<root>/debian/python3: not found". The
    // numbers 7, 8 and 6 are the lengths of the prefixes. A bare name or an empty string passes
    // unchanged, as the search reports programs on PATH by bare name.
    auto place = [&](std::string name) {
      if (name.starts_with("common/")) return (common / name.substr(7)).string();
      if (name.starts_with("fakebin/")) return (folder.fakebin() / name.substr(8)).string();
      if (name.starts_with("debian")) return debian.string() + name.substr(6);
      return name;
    };
    // The places are handed in, so the machine's own distribution interpreter and common folders
    // stay out of the test.
    const PythonSearch search = searchPython({debian.string(), {common.string()}});
    EXPECT_EQ(search.chosen, place(c.found)) << folder.Log();
    // Fatal, because the loop below indexes search.refused by the length of the expected list.
    ASSERT_EQ(search.refused.size(), c.refused.size()) << folder.Log();
    const std::string log = folder.Log();
    for (size_t i = 0; i < c.refused.size(); ++i) {
      const std::string want = place(c.refused[i]);
      // Only the start is compared: the table leaves out endings such as "(ImportError: gone)".
      EXPECT_TRUE(search.refused[i].starts_with(want)) << search.refused[i] << "\nwanted " << want;
      EXPECT_NE(log.find("findPython: refused " + want), std::string::npos) << want << "\n" << log;
    }
  }
}

// One interpreter under two names (Debian's python3 is a link to python3.11) is asked once.
TEST(FindPython, OneInterpreterReachedByTwoNamesIsTriedOnce) {
  // The version has to be too old. A usable interpreter would end the search at its first name,
  // and the other two names would never be put to the test.
  SetupFolder folder;
  folder.env.Set("PATH", folder.fakebin().string());
  const fs::path calls = folder.root() / "calls.txt";
  const fs::path real = folder.root() / "debian" / "python3.11";
  fs::create_directories(real.parent_path());
  // Every call appends its first argument to calls.txt, so the file shows how often the
  // interpreter was started and what it was asked.
  testing::WriteText(real, "#!/bin/sh\necho \"$1\" >>'" + calls.string() +
                               "'\n[ \"$1\" = --version ] && echo 'Python 3.9.1'\nexit 0\n");
  fs::permissions(real, fs::perms::owner_all);
  // Three links lead to the one real file: the distribution's python3, and python3 and python3.11
  // on PATH.
  fs::create_symlink(real, folder.root() / "debian" / "python3");
  fs::create_symlink(real, folder.fakebin() / "python3");
  fs::create_symlink(real, folder.fakebin() / "python3.11");
  EXPECT_EQ(findPython({(folder.root() / "debian" / "python3").string(), {}}), "");
  // A single line means one start for three names, and no module check after the version was
  // refused.
  EXPECT_EQ(ReadText(calls), "--version\n");
}

// The "not found" report names every place it looked and every interpreter it refused.
TEST(FindPython, NoPythonShowsWhereItLookedAndWhatItRefused) {
  SetupFolder folder;
  const fs::path mine = folder.fakebin() / "mine";
  // It gives this answer to any argument. That is enough, since version 3.8.0 is refused before
  // the modules matter.
  testing::WriteText(mine, "#!/bin/sh\necho 'Python 3.8.0'\n");
  fs::permissions(mine, fs::perms::owner_all);
  folder.env.Set("VELMO_PYTHON", mine.string());
  // Six entries with the fake bin folder. The report shows five and counts the rest, hence "...
  // and 1 more entries" below.
  folder.env.Set("PATH", folder.fakebin().string() + ":/nowhere1:/nowhere2:/nowhere3:/nowhere4:/x");
  // This path is never created, so the distribution's interpreter is reported as not found.
  const std::string none = (folder.root() / "none").string();
  std::string printed;
  // The empty list means no common folders, which could otherwise offer a real interpreter of the
  // machine.
  printed = testing::CaptureStdout([&] { EXPECT_FALSE(runSetup(PythonPlaces{none, {}})); });
  const std::string log = folder.Log();
  EXPECT_NE(log.find("SETUP: findPython() returned: \"\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SETUP FAILED: Python not found on system\n"), std::string::npos);
  // The names python3, python and python3.10 to python3.14 stand under "Tried" but not under
  // "Refused", because no such program exists on this PATH.
  const std::string expected =
      "\n  ✗ Python not found!\n\n  Please install Python 3.10+ from:\n"
      "  https://www.python.org/downloads/\n\n"
      "  Make sure python3 is on your PATH, or set VELMO_PYTHON to the interpreter.\n"
      "  It needs the ssl, venv and ensurepip modules (on Debian: apt install python3-venv).\n\n"
      "  Tried searching for:\n"
      "    - VELMO_PYTHON=" +
      mine.string() +
      "\n"
      "    - " +
      none +
      "\n    - python3\n    - python\n    - python3.10 to python3.14\n\n"
      "  Refused:\n"
      "    - " +
      mine.string() +
      ": it is \"Python 3.8.0\", and the backend's packages need "
      "Python 3.10 or newer\n"
      "    - " +
      none +
      ": not found\n\n"
      "  Current PATH:\n    - " +
      folder.fakebin().string() +
      "\n    - /nowhere1\n    - /nowhere2\n    - /nowhere3\n    - /nowhere4\n"
      "    ... and 1 more entries\n\n";
  // A search within the output, not an equality, so other set-up text may surround the report.
  EXPECT_NE(printed.find(expected), std::string::npos) << printed;
}

// The runtime's script fails on every call, so any probe would refuse it. That it is chosen all
// the same, ahead of a python3 on PATH, shows that it was taken without being started.
TEST(FindPython, ThePrivateRuntimeComesFirstWithoutAProbe) {
  SetupFolder folder;
  folder.AddFake("fake_python.sh", "python3");
  const fs::path runtime = folder.root() / "bin/python/bin/python3";
  fs::create_directories(runtime.parent_path());
  testing::WriteText(runtime, "#!/bin/sh\nexit 1\n");
  fs::permissions(runtime, fs::perms::owner_all);
  EXPECT_EQ(findPython({"/nowhere/python3", {}}), runtime.string());
  EXPECT_NE(folder.Log().find("findPython: bundled Python found at " + runtime.string() + "\n"),
            std::string::npos);
}

// Each case sets what the fake nvidia-smi answers and checks three things: whether a GPU is seen,
// which variants follow in order of trying, and which version text was logged.
TEST(NvidiaSmi, GpuAndCudaVariants) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> env;
    bool gpu;
    std::vector<std::string> variants;
    // The empty quoted text differs from "-": the line is still logged when no version was found,
    // but not when the version was never asked for.
    std::string versionLogged;  // the quoted text; "-" when no version line is due
  };
  // Two cases give an empty list for different reasons, told apart by the log: no version at all,
  // or 11.7, which fits no variant. In VELMO_TORCH_CUDA the spaces around a tag are dropped, but
  // slashes and dots make it unusable, since the tag becomes a part of the index URL.
  const std::vector<Case> cases = {
      {"the query answers", {{"FAKE_SMI_QUERY", "12.4"}}, true, {"cu124", "cu121"}, "\"12.4\""},
      {"N/A falls back to the plain output",
       {{"FAKE_SMI_QUERY", "N/A"}, {"FAKE_SMI_HEADER", "12.8"}},
       true,
       {"cu128", "cu126"},
       "\"12.8\""},
      {"a failing query falls back too",
       {{"FAKE_SMI_QUERY", "fail"}, {"FAKE_SMI_HEADER", "13.0"}},
       true,
       {"cu130", "cu129", "cu128", "cu126"},
       "\"13.0\""},
      {"no version anywhere",
       {{"FAKE_SMI_QUERY", "N/A"}, {"FAKE_SMI_HEADER", "N/A"}},
       true,
       {},
       "\"\""},
      {"too old", {{"FAKE_SMI_QUERY", "11.7"}}, true, {}, "\"11.7\""},
      {"VELMO_TORCH_CUDA wins without asking",
       {{"FAKE_SMI_QUERY", "13.0"}, {"VELMO_TORCH_CUDA", " cu124 "}},
       true,
       {"cu124"},
       "-"},
      {"a VELMO_TORCH_CUDA that is no plain tag is ignored",
       {{"FAKE_SMI_QUERY", "12.6"}, {"VELMO_TORCH_CUDA", "cu124/../../evil"}},
       true,
       {"cu126", "cu124"},
       "\"12.6\""},
      {"no GPU", {{"FAKE_SMI_NO_GPU", "1"}}, false, {}, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetupFolder folder;
    folder.AddFake("fake_nvidia_smi.sh", "nvidia-smi");
    for (const auto& [name, value] : c.env) folder.env.Set(name, value);
    EXPECT_EQ(hasNvidiaGPU(), c.gpu);
    // Without a GPU there are no variants or version lines to check.
    if (!c.gpu) continue;
    EXPECT_EQ(detectCudaVariants(), c.variants);
    const std::string log = folder.Log();
    if (c.versionLogged == "-") {
      // Reached only by the case where VELMO_TORCH_CUDA decides, as the one without a GPU has
      // already left the loop.
      EXPECT_EQ(log.find("CUDA version string detected"), std::string::npos);
    } else {
      EXPECT_NE(log.find("SETUP: CUDA version string detected: " + c.versionLogged + "\n"),
                std::string::npos)
          << log;
    }
  }
}

TEST(NvidiaSmi, MissingOrHangingMeansNoGpu) {
  {
    SetupFolder folder;  // nothing named nvidia-smi on PATH
    EXPECT_FALSE(hasNvidiaGPU());
    // A missing program gives an empty list here, not an error.
    EXPECT_TRUE(detectCudaVariants().empty());
  }
  // The block above has ended the first folder, so the two set-ups are never alive together.
  SetupFolder folder;
  folder.AddFake("fake_nvidia_smi.sh", "nvidia-smi");
  const fs::path pidFile = folder.root() / "smi-child.pid";
  // The fake then hangs and leaves the PID of its own child in this file, which lets the test
  // follow the child after the probe has ended.
  folder.env.Set("FAKE_SMI_HANG_PIDFILE", pidFile.string());
  // A short limit keeps the test quick, and it is the "1s" expected in the log below.
  folder.env.Set("LAUNCHER_PROBE_TIMEOUT", "1s");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hasNvidiaGPU());
  // Far above the limit of one second to allow for a slow machine, yet low enough to show that the
  // probe did not wait for the hanging program.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // The hanging program's own child went with it.
  const int child = velmo::testing::PidFromFile(pidFile, std::chrono::seconds(10));
  // Without a real PID the check below would say nothing about the child.
  ASSERT_GT(child, 0);
  // Polled for up to five seconds, because the child's end may become visible a little after the
  // probe has returned.
  EXPECT_TRUE(velmo::testing::WaitUntil([&] { return !velmo::testing::ProcessRuns(child); },
                                        std::chrono::seconds(5)));
  // The PID differs from run to run, so the log line is checked in two pieces around it.
  EXPECT_NE(folder.Log().find("Stopping nvidia-smi (PID "), std::string::npos);
  EXPECT_NE(folder.Log().find("): it ran past its time limit of 1s\n"), std::string::npos);
}

}  // namespace
}  // namespace velmo::launcher
