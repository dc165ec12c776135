// The GPU build of torch with the real package installer against a wheel index on loopback that
// holds one CUDA variant: the variant is chosen by the CUDA version or by VELMO_TORCH_CUDA, a
// missing one falls back to the next, and when none installs or none fits the user is warned.
#include <gtest/gtest.h>

#include "gpu_torch.h"
#include "launcher/setup_support.h"

namespace velmo::launcher {
namespace {

namespace fs = std::filesystem;

using testing::CaptureStdout;
using testing::SetupFolder;

// Two spaces, 57 exclamation marks and a newline. The warning tests compare the whole printed text
// with it, so a frame of another width fails them.
const std::string kFrame = "  " + std::string(57, '!') + "\n";

// A virtual environment that sees the system's packages, the system's pip among them.
void MakeVenv(const SetupFolder& folder) {
  // --without-pip skips installing a copy of pip, and --system-site-packages lets the
  // environment's interpreter find the system's one. The single quotes keep a folder path with
  // spaces as one shell word.
  const std::string command = std::string(testing::kSystemPython) +
                              " -m venv --system-site-packages --without-pip '" +
                              (folder.root() / ".venv").string() + "'";
  // A fatal assertion needs a function returning void. It leaves only MakeVenv, so Step still runs
  // on after a failure here, with the test already marked as failed.
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// The exit status gives the answer: Python ends with a non-zero status when an import raises, and
// the traceback is thrown away. The environment also sees the system's packages, so a test that
// expects torch to be absent needs a machine without a system-wide torch.
bool Imports(const SetupFolder& folder, const std::string& module) {
  const std::string command = "'" + (folder.root() / ".venv/bin/python").string() +
                              "' -c 'import " + module + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// One wheel and one index serve the whole suite, while Step gives each run its own folder and
// environment. What a run installs therefore stays out of the next one, but the index's list of
// requests keeps growing across tests.
class GpuTorch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process ID keeps test processes running at the same time from sharing, and later
    // deleting, one wheel folder.
    wheels_ = new fs::path(fs::temp_directory_path() /
                           ("velmo-gpu-wheels-" + std::to_string(::getpid())));
    index_ = new testing::LocalIndex();
    // Only cu124 has a torch page, so a try of another variant has to fail. A class named cuda
    // inside the module is enough for torch.cuda.is_available() to resolve without a real package.
    index_->AddWheel("/whl/cu124/", "torch",
                     testing::MakeWheel(*wheels_, "torch", "2.5.0+cu124",
                                        "class cuda:\n    @staticmethod\n    def is_available():\n"
                                        "        return False\n"));
  }
  static void TearDownTestSuite() {
    delete index_;
    fs::remove_all(*wheels_);
    delete wheels_;
  }

  // Everything a test checks is copied in here, because the SetupFolder of the run ends with Step.
  struct Run {
    bool gpu = false;
    std::string printed;
    std::string log;
    std::vector<std::string> asked;  // index pages and files asked for during the run
    std::vector<int> percentages;
    bool torchInstalled = false;
  };

  // The GPU step in a fresh environment, nvidia-smi and the settings as given.
  Run Step(const std::vector<std::pair<std::string, std::string>>& env) {
    SetupFolder folder;
    MakeVenv(folder);
    folder.AddFake("fake_nvidia_smi.sh", "nvidia-smi");
    folder.env.Set("VELMO_TORCH_INDEX_URL", index_->Url("/whl"));
    // The caller's settings come after the defaults above, so a test can also replace the index
    // URL.
    for (const auto& [name, value] : env) folder.env.Set(name, value);
    // The index is shared by the suite, so earlier tests may have left requests in its list. The
    // count taken here marks where this run's own requests begin.
    const size_t before = index_->Asked().size();
    Run run;
    // The interpreter's path is relative, so it means the environment made by MakeVenv only while
    // the working directory is the folder's root.
    run.printed = CaptureStdout([&] { run.gpu = gpuTorchStep(".venv/bin/python"); });
    run.log = folder.Log();
    // One copy is kept so that begin() and end() belong to the same list.
    const auto asked = index_->Asked();
    run.asked.assign(asked.begin() + static_cast<long>(before), asked.end());
    run.percentages = folder.Percentages();
    // This has to happen before the return, while the folder holding the environment is still in
    // scope.
    run.torchInstalled = Imports(folder, "torch");
    return run;
  }

  // Static because SetUpTestSuite runs before any fixture object exists, and pointers so that the
  // suite's hooks decide when both are made and destroyed.
  static fs::path* wheels_;
  static testing::LocalIndex* index_;
};

fs::path* GpuTorch::wheels_ = nullptr;
testing::LocalIndex* GpuTorch::index_ = nullptr;

// CUDA 12.6 gives cu126 and then cu124. The index lacks the first, so three requests are expected:
// the cu126 page, the cu124 page and the cu124 wheel.
TEST_F(GpuTorch, AMissingVariantFallsBackToTheNextOne) {
  const Run run = Step({{"FAKE_SMI_QUERY", "12.6"}});
  EXPECT_TRUE(run.gpu);
  EXPECT_TRUE(run.torchInstalled);
  EXPECT_EQ(run.asked,
            (std::vector<std::string>{"/whl/cu126/torch/", "/whl/cu124/torch/",
                                      "/whl/cu124/torch/torch-2.5.0+cu124-py3-none-any.whl"}));
  EXPECT_EQ(run.printed,
            "        NVIDIA GPU detected - trying CUDA variants: cu126, cu124\n"
            "        Trying torch for cu126...\n"
            "        Trying torch for cu124...\n"
            "        GPU torch installed (cu124)\n");
  // Two variants are tried but 23 appears once: progress belongs to the step, not to each try.
  EXPECT_EQ(run.percentages, std::vector<int>{23});
  // Each line is looked up from the start of the log, so this checks that it is there, not where
  // it stands.
  for (const std::string& line : std::vector<std::string>{
           "SETUP: NVIDIA GPU detected\n",
           "SETUP: CUDA version string detected: \"12.6\"\n",
           "SETUP: Installing GPU torch with --index-url " + index_->Url("/whl/cu126") + "\n",
           "SETUP: torch install failed for cu126, trying next variant\n",
           "SETUP: Installing GPU torch with --index-url " + index_->Url("/whl/cu124") + "\n",
           "SETUP: GPU torch installed successfully with variant cu124\n",
       })
    EXPECT_NE(run.log.find(line), std::string::npos) << line << run.log;
  // The installer's own output is in the log.
  EXPECT_NE(run.log.find("Successfully installed torch-2.5.0+cu124"), std::string::npos);
}

// CUDA 13.0 alone would give variants this index does not hold, so the install can succeed only
// through the override.
TEST_F(GpuTorch, VelmoTorchCudaIsTheOnlyVariantTried) {
  const Run run = Step({{"FAKE_SMI_QUERY", "13.0"}, {"VELMO_TORCH_CUDA", "cu124"}});
  EXPECT_TRUE(run.torchInstalled);
  EXPECT_EQ(run.asked.front(), "/whl/cu124/torch/");
  // The variant's page and its wheel. A third request would mean that another variant was tried as
  // well.
  EXPECT_EQ(run.asked.size(), 2u);
  EXPECT_NE(run.printed.find("trying CUDA variants: cu124\n"), std::string::npos);
  EXPECT_EQ(run.log.find("CUDA version string detected"), std::string::npos);
}

TEST_F(GpuTorch, NoVariantInstallsWarnsWithTheFirstOnesRetryCommand) {
  const Run run = Step({{"FAKE_SMI_QUERY", "12.8"}});
  // The result tells whether a GPU was found, not whether its torch was installed, so it stays
  // true here although both variants fail.
  EXPECT_TRUE(run.gpu);
  EXPECT_FALSE(run.torchInstalled);
  // Only the two pages were asked for: neither variant offered a wheel to fetch. The retry command
  // below names cu128, the first of the pair.
  EXPECT_EQ(run.asked, (std::vector<std::string>{"/whl/cu128/torch/", "/whl/cu126/torch/"}));
  EXPECT_EQ(run.printed,
            "        NVIDIA GPU detected - trying CUDA variants: cu128, cu126\n"
            "        Trying torch for cu128...\n"
            "        Trying torch for cu126...\n"
            "\n" +
                kFrame +
                "  WARNING: GPU torch installation failed for all CUDA variants.\n"
                "  Velmo will fall back to CPU-only torch.\n\n"
                "  Document ingestion and embedding will be significantly\n"
                "  slower without GPU acceleration (5-10x or more).\n\n"
                "  To retry GPU install manually after setup:\n"
                "  .venv/bin/pip install --index-url " +
                index_->Url("/whl/cu128") + " torch\n" + kFrame + "\n");
  EXPECT_NE(run.log.find("SETUP WARNING: all GPU torch variants failed (cu128, cu126), falling "
                         "back to CPU\n"),
            std::string::npos);
}

// Version 11.7 is read but matches no variant, and the user gets the same "could not be
// determined" warning as for an unreadable version. No install is attempted, so neither a request
// nor the step's percentage appears.
TEST_F(GpuTorch, AnUnknownCudaVersionWarnsAndInstallsNothing) {
  const Run run = Step({{"FAKE_SMI_QUERY", "11.7"}});
  EXPECT_TRUE(run.gpu);
  EXPECT_TRUE(run.asked.empty());
  EXPECT_TRUE(run.percentages.empty());
  EXPECT_EQ(run.printed, "\n" + kFrame +
                             "  WARNING: NVIDIA GPU detected but CUDA version could not\n"
                             "  be determined. Falling back to CPU-only torch.\n\n"
                             "  Document ingestion and embedding will be significantly\n"
                             "  slower without GPU acceleration (5-10x or more).\n\n"
                             "  To override, set the env var before running the launcher:\n"
                             "  export VELMO_TORCH_CUDA=cu130\n" +
                             kFrame + "\n");
  EXPECT_NE(run.log.find("SETUP WARNING: GPU detected but CUDA variant could not be determined, "
                         "falling back to CPU\n"),
            std::string::npos);
}

// A machine without a GPU is a normal case: the user sees nothing, and only the log records it.
TEST_F(GpuTorch, WithoutAGpuNothingIsTried) {
  const Run run = Step({{"FAKE_SMI_NO_GPU", "1"}});
  EXPECT_FALSE(run.gpu);
  EXPECT_TRUE(run.asked.empty());
  EXPECT_EQ(run.printed, "");
  EXPECT_NE(run.log.find("SETUP: No NVIDIA GPU detected\n"), std::string::npos);
}

}  // namespace
}  // namespace velmo::launcher
