// A whole first-time set-up with the system's interpreter and the real package installer, offline:
// a virtual environment that sees the system's packages, the GPU build of torch from a wheel
// index on loopback, a package list from wheels made by the test, the import test, then the
// marker and .env, with the launcher page's progress in order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "launcher/setup_support.h"
#include "setup_check.h"
#include "setup_run.h"

namespace velmo::launcher {
namespace {

namespace fs = std::filesystem;

using testing::CaptureStdout;
using testing::ReadText;
using testing::SetupFolder;

// Each line in this order, each after the one before.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& line : lines) {
    size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    if (found != std::string::npos) at = found + line.size();
  }
}

TEST(FirstTimeSetup, FreshInstallationEndsWithMarkerEnvAndProgressInOrder) {
  testing::LocalIndex index;
  SetupFolder folder;
  const fs::path wheels = folder.root() / "wheels";
  testing::MakeWheel(wheels, "velmotiny", "1.0", "ANSWER = 42\n");
  index.AddWheel("/whl/cu124/", "torch",
                 testing::MakeWheel(folder.root() / "gpu", "torch", "2.5.0+cu124",
                                    "class cuda:\n    @staticmethod\n    def is_available():\n"
                                    "        return False\n"));
  folder.WriteRequirements("velmotiny\ntorch>=2\n");
  const std::string example = "# settings\nMCP_SERVER_PORT=4321\n";
  testing::WriteText(folder.root() / ".env.example", example);
  folder.AddFake("fake_nvidia_smi.sh", "nvidia-smi");
  folder.env.Set("FAKE_SMI_QUERY", "12.4");
  folder.env.Set("VELMO_PYTHON", testing::kSystemPython);
  folder.env.Set("VELMO_TORCH_INDEX_URL", index.Url("/whl/"));
  // Nothing but the test's own wheels and index: an empty index answers 404 for every project.
  folder.env.Set("PIP_INDEX_URL", index.Url("/simple/"));
  folder.env.Set("PIP_FIND_LINKS", wheels.string());

  const std::string printed = CaptureStdout([] { firstTimeSetupStep(); });
  const std::string log = folder.Log();

  EXPECT_EQ(ReadText(folder.root() / ".env"), example);
  struct stat st {};
  ASSERT_EQ(::stat((folder.root() / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadText(folder.root() / ".venv" / kDepsMarker), "ok");
  EXPECT_FALSE(checkSetupNeeded());

  const std::vector<std::pair<int, std::string>> expected = {
      {10, "Checking setup..."},
      {12, "Setup: starting first-time setup..."},
      {13, "Setup: checking Python installation..."},
      {16, "Setup: creating Python virtual environment..."},
      {20, "Setup: upgrading pip..."},
      {23, "Setup: downloading & installing GPU torch packages..."},
      {27, "Setup: fetching and installing Python packages (~200MB)..."},
      {44, "Setup: validating installed packages..."},
      {48, "Setup complete"},
  };
  std::vector<std::pair<int, std::string>> seen;
  for (const auto& p : folder.Progress()) {
    seen.emplace_back(p.percent, p.phase);
    EXPECT_EQ(p.state, "starting");
  }
  EXPECT_EQ(seen, expected);

  ExpectInOrder(printed, {
                             "\033[1m\033[36m  First-Time Setup\033[0m\n",
                             "  [1/4] Checking Python...\n",
                             "        ✓ Python found: Python 3.",
                             "  [2/4] Creating virtual environment...\n",
                             "        ✓ Virtual environment created\n",
                             "  [3/4] Installing Python dependencies...\n"
                             "        (This may take 2-3 minutes...)\n",
                             "        NVIDIA GPU detected - trying CUDA variants: cu124, cu121\n",
                             "        GPU torch installed (cu124)\n",
                             "        ✓ Dependencies installed\n",
                             "        ⚠ Warning: GPU detected but CUDA is not available in torch. "
                             "Falling back to CPU.\n",
                             "\n  Validating installation...\n",
                             "        ✓ Python packages validated\n",
                             "\033[1m\033[32m  Setup complete\033[0m\n",
                         });
  ExpectInOrder(log, {
                         "First-time setup needed: true\n",
                         "Starting first-time setup wizard...\n",
                         "SETUP: Starting first-time setup...\n",
                         "SETUP: findPython() returned: \"/usr/bin/python3\"\n",
                         "SETUP: Verifying Python version: /usr/bin/python3 --version\n",
                         "SETUP: Running: /usr/bin/python3 -m venv --system-site-packages --prompt "
                         ".venv .venv.new\n",
                         "SETUP: Virtual environment created successfully\n",
                         "(at least 20.3 needed)\n",
                         "SETUP: NVIDIA GPU detected\n",
                         "SETUP: GPU torch installed successfully with variant cu124\n",
                         "SETUP: Installing dependencies from: python_service/requirements.txt\n",
                         "Successfully installed velmotiny-1.0",
                         "SETUP: Python dependencies installed successfully\n",
                         "SETUP WARNING: GPU detected but torch.cuda.is_available() is false\n",
                         "SETUP: Testing critical Python imports (grpc, google.protobuf, "
                         "cryptography)...\n",
                         "SETUP: Python packages validated successfully\n",
                         "SETUP: First-time setup completed successfully\n",
                     });
  // The machine's pip is new enough and the package list is met from local wheels: the package
  // index was never asked, only the GPU build's own index.
  EXPECT_EQ(log.find("pip upgraded"), std::string::npos);
  for (const auto& path : index.Asked()) EXPECT_TRUE(path.starts_with("/whl/")) << path;

  // torch was already there from the GPU step when the package list came.
  EXPECT_NE(log.find("Requirement already satisfied: torch"), std::string::npos);

  // Done: the next start goes straight on.
  const std::string again = CaptureStdout([] { firstTimeSetupStep(); });
  EXPECT_EQ(again, "");
  EXPECT_NE(folder.Log().find("First-time setup needed: false\n"), std::string::npos);
}

}  // namespace
}  // namespace velmo::launcher
