// The set-up's probes against fake programs on PATH: which interpreter is taken, what nvidia-smi
// tells about the GPU and its CUDA version, and that a probe that hangs is stopped with its
// children at its time limit.
#include <gtest/gtest.h>
#include <signal.h>

#include "gpu_torch.h"
#include "launcher/setup_support.h"
#include "python_search.h"
#include "support/processes.h"

namespace velmo::launcher {
namespace {

namespace fs = std::filesystem;

using testing::ReadText;
using testing::SetupFolder;

TEST(FindPython, FirstUsableInterpreterWins) {
  struct Fake {
    std::string where;  // "path": the fake bin folder on PATH; "common": a searched folder
    std::string name;
    std::string version;  // what it reports; "fail": its probe fails
  };
  struct Case {
    std::string label;
    std::vector<Fake> fakes;
    const char* chosen;  // VELMO_PYTHON, a name inside the fake bin folder
    std::string found;   // "" none; a bare name; or "common/<name>" / "fakebin/<name>"
  };
  const std::vector<Case> cases = {
      {"python3 first",
       {{"path", "python3", "3.12.1"}, {"path", "python", "3.11.0"}},
       nullptr,
       "python3"},
      {"failing and old ones are passed over",
       {{"path", "python3", "fail"},
        {"path", "python", "2.7.18"},
        {"path", "python3.10", "3.9.5"},
        {"path", "python3.12", "3.12.3"}},
       nullptr,
       "python3.12"},
      {"the common folders after PATH",
       {{"path", "python3", "3.8.10"}, {"common", "python3.11", "3.11.9"}},
       nullptr,
       "common/python3.11"},
      {"nothing usable",
       {{"path", "python3", "3.9.0"}, {"common", "python3", "fail"}},
       nullptr,
       ""},
      {"VELMO_PYTHON replaces the search",
       {{"path", "python3", "3.12.1"}, {"path", "mine", "3.10.2"}},
       "mine",
       "fakebin/mine"},
      {"an unusable VELMO_PYTHON is not worked around",
       {{"path", "python3", "3.12.1"}, {"path", "mine", "3.9.2"}},
       "mine",
       ""},
      {"a VELMO_PYTHON that does not exist", {{"path", "python3", "3.12.1"}}, "mine", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetupFolder folder;
    // Only the fakes: the machine's own interpreters would answer too.
    folder.env.Set("PATH", folder.fakebin().string());
    const fs::path common = folder.root() / "common";
    fs::create_directories(common);
    for (const auto& fake : c.fakes) {
      const fs::path program = (fake.where == "common" ? common : folder.fakebin()) / fake.name;
      const std::string answer =
          fake.version == "fail" ? "exit 3" : "echo 'Python " + fake.version + "'";
      testing::WriteText(program, "#!/bin/sh\n[ \"$1\" = --version ] && " + answer + "\nexit 0\n");
      fs::permissions(program, fs::perms::owner_all);
    }
    if (c.chosen) folder.env.Set("VELMO_PYTHON", (folder.fakebin() / c.chosen).string());
    std::string expected = c.found;
    if (expected.starts_with("common/")) expected = (common / expected.substr(7)).string();
    if (expected.starts_with("fakebin/"))
      expected = (folder.fakebin() / expected.substr(8)).string();
    EXPECT_EQ(findPython({common.string()}), expected) << folder.Log();
  }
}

TEST(FindPython, ThePrivateRuntimeComesFirstWithoutAProbe) {
  SetupFolder folder;
  folder.AddFake("fake_python.sh", "python3");
  const fs::path runtime = folder.root() / "bin/python/bin/python3";
  fs::create_directories(runtime.parent_path());
  testing::WriteText(runtime, "#!/bin/sh\nexit 1\n");
  fs::permissions(runtime, fs::perms::owner_all);
  EXPECT_EQ(findPython({}), runtime.string());
  EXPECT_NE(folder.Log().find("findPython: bundled Python found at " + runtime.string() + "\n"),
            std::string::npos);
}

TEST(NvidiaSmi, GpuAndCudaVariants) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> env;
    bool gpu;
    std::vector<std::string> variants;
    std::string versionLogged;  // the quoted text; "-" when no version line is due
  };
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
    if (!c.gpu) continue;
    EXPECT_EQ(detectCudaVariants(), c.variants);
    const std::string log = folder.Log();
    if (c.versionLogged == "-") {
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
    EXPECT_TRUE(detectCudaVariants().empty());
  }
  SetupFolder folder;
  folder.AddFake("fake_nvidia_smi.sh", "nvidia-smi");
  const fs::path pidFile = folder.root() / "smi-child.pid";
  folder.env.Set("FAKE_SMI_HANG_PIDFILE", pidFile.string());
  folder.env.Set("LAUNCHER_PROBE_TIMEOUT", "1s");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hasNvidiaGPU());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // The hanging program's own child went with it.
  const int child = velmo::testing::PidFromFile(pidFile, std::chrono::seconds(10));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(velmo::testing::WaitUntil([&] { return !velmo::testing::ProcessRuns(child); },
                                        std::chrono::seconds(5)));
  EXPECT_NE(folder.Log().find("Stopping nvidia-smi (PID "), std::string::npos);
  EXPECT_NE(folder.Log().find("): it ran past its time limit of 1s\n"), std::string::npos);
}

}  // namespace
}  // namespace velmo::launcher
