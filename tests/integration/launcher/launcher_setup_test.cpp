// velmo-launcher's first-time set-up as a user meets it, in fresh installations: an interpreter
// stand-in that fails or hangs in a chosen step, and one real first start with the system's
// interpreter and packages.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "launcher/launcher_installation.h"
#include "support/processes.h"

namespace velmo::testing {
namespace {

const fs::path kFakes = fs::path(VELMO_SOURCE_DIR) / "tests/integration/launcher/fakes";
const char* kMarker = ".velmo_deps_installed";
const std::string kFatal = "[!] Setup failed. Please check error messages above.";

// A fresh installation: no virtual environment, no .env; its .env.example has its ports.
class FreshInstallation : public LauncherInstallation {
 public:
  explicit FreshInstallation(Server server = Server::Fake)
      : LauncherInstallation(server, Backend::Fresh) {
    WriteEnvExample({"QDRANT_HTTP_PORT=" + std::to_string(FreePort())});
  }

  // The interpreter stand-in at the given place inside the installation.
  fs::path AddFakePython(const std::string& relative) const {
    const fs::path target = root() / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(kFakes / "fake_python.sh", target);
    return target;
  }
  [[nodiscard]] fs::path record() const { return root() / "python-calls.txt"; }

  // The stand-in as VELMO_PYTHON, its calls recorded, and the given entries.
  [[nodiscard]] std::vector<std::string> WithFakePython(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"VELMO_PYTHON=" + AddFakePython("fake/python").string(),
                                    "FAKE_PYTHON_RECORD=" + record().string()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
};

TEST(LauncherSetup, AFailedSetupIsRedoneAtTheNextStart) {
  FreshInstallation inst;
  const auto env = inst.WithFakePython();
  {
    auto failing = env;
    failing.push_back("FAKE_PYTHON_FAIL=requirements");
    LauncherProcess launcher(inst, failing);
    // The page says so before the launcher is gone.
    const PageView view = WatchPageUntilExit(inst, launcher);
    EXPECT_EQ(view.exitCode, 1);
    EXPECT_EQ(view.status,
              R"({"phase":"Setup failed. Please check error messages above.","progress":27,)"
              R"("state":"error"})");
    const std::string log = inst.LauncherLog();
    for (const std::string& line : std::vector<std::string>{
             "First-time setup needed: true\n",
             "fake failure of the requirements step\n",  // the installer's output
             "        ✗ Failed to install dependencies\n",
             "SETUP FAILED: pip install failed: exit status 1\n",
             kFatal,
             "LAUNCHER SESSION ENDED\n",
         })
      EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_FALSE(fs::exists(inst.root() / ".venv" / kMarker));
    EXPECT_FALSE(fs::exists(inst.root() / ".env"));
  }

  // The next start finds the environment without its marker and sets it up again, this time to
  // the end, and the server starts.
  fs::remove(inst.record());
  auto passing = env;
  passing.push_back("FAKE_PYTHON_ENV_RECORD=" + (inst.root() / "pip-env.txt").string());
  passing.push_back("PIP_PROGRESS_BAR=on");  // the user's own; ours wins
  LauncherProcess launcher(inst, passing);
  ASSERT_TRUE(LogHas(inst, "Launcher now monitoring velmo process...\n")) << inst.LauncherLog();
  const std::string log = inst.LauncherLog();
  EXPECT_EQ(CountOf(log, "Starting first-time setup wizard...\n"), 2u);
  EXPECT_EQ(CountOf(log, "SETUP: First-time setup completed successfully\n"), 1u);
  EXPECT_EQ(ReadFile(inst.root() / ".env"), ReadFile(inst.root() / ".env.example"));
  EXPECT_EQ(ReadFile(inst.root() / ".venv" / kMarker), "ok");
  // Every child with its arguments as a list, in order; no GPU step, as the backend's package
  // list does not name torch.
  EXPECT_EQ(ReadFile(inst.record()),
            "version --version\n"
            "version --version\n"
            "venv -m venv --system-site-packages .venv\n"
            "pipversion -m pip --version\n"  // new enough: no upgrade
            "requirements -m pip install --disable-pip-version-check --no-index --progress-bar "
            "off --no-warn-script-location -r python_service/requirements.txt\n"
            "imports -c import grpc; import google.protobuf; import cryptography; print('OK')\n");
  EXPECT_NE(log.find("SETUP: python_service/requirements.txt does not name torch: no GPU build "
                     "needed\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(inst.root() / "pip-env.txt"),
            "PIP_CONFIG_FILE=/dev/null\nPIP_DISABLE_PIP_VERSION_CHECK=1\nPIP_NO_CACHE_DIR=1\n"
            "PIP_NO_INDEX=1\nPIP_PROGRESS_BAR=off\nPYTHONUNBUFFERED=1\n");
  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(20s), 0);
}

TEST(LauncherSetup, Outcomes) {
  struct Case {
    std::string label;
    std::vector<std::string> env;
    bool bundled = false;  // the stand-in is the private runtime instead of VELMO_PYTHON
    int exitCode = 1;
    std::vector<std::string> logged;
    std::string marker;  // where the marker must be; "" none anywhere
    std::string calls;   // the stand-in's calls; "" not checked
  };
  const std::string imports =
      "imports -c import grpc; import google.protobuf; import cryptography; print('OK')\n";
  const std::string requirements =
      "requirements -m pip install --disable-pip-version-check --no-index --progress-bar off "
      "--no-warn-script-location -r python_service/requirements.txt\n";
  const std::string venvSteps =
      "version --version\nversion --version\nvenv -m venv --system-site-packages .venv\n"
      "pipversion -m pip --version\n";
  const std::vector<Case> cases = {
      {"the import test fails",
       {"FAKE_PYTHON_FAIL=imports"},
       false,
       1,
       {"        ✓ Dependencies installed\n",
        "        ✗ Python packages validation FAILED!\n\n"
        "        Error: fake failure of the imports step\n\n"
        "        Setup completed but packages are broken.\n",
        "SETUP FAILED: Package validation failed: exit status 1\n",
        "SETUP FAILED: Import test output: fake failure of the imports step\n", kFatal},
       ""},
      {"the virtual environment cannot be made",
       {"FAKE_PYTHON_FAIL=venv"},
       false,
       1,
       {"        ✗ Failed to create virtual environment\n",
        "SETUP FAILED: venv creation failed: exit status 1\n", kFatal},
       ""},
      {"packages missing locally come from the index, only then",
       {"FAKE_PYTHON_MISSING_LOCALLY=1"},
       false,
       1,  // there is no server program in this installation
       {"ERROR: No matching distribution found for velmotiny\n",
        "SETUP: Not everything is installed locally: fetching what is missing\n",
        "        ✓ Dependencies installed\n", "SETUP: First-time setup completed successfully\n"},
       ".venv",
       venvSteps + requirements +
           "requirements -m pip install --disable-pip-version-check --progress-bar off "
           "--no-warn-script-location -r python_service/requirements.txt\n" +
           imports},
      {"warnings do not stop it; an old pip is upgraded first",
       {"FAKE_PYTHON_FAIL=upgrade", "FAKE_PYTHON_IMPORTS=no-ok", "FAKE_PIP_VERSION=20.2.4"},
       false,
       1,  // there is no server program in this installation
       {"        ⚠ Warning: pip upgrade failed, continuing...\n",
        "SETUP WARNING: pip upgrade failed: exit status 1\n",
        "        ⚠ Warning: Could not fully validate packages\n",
        "SETUP WARNING: Package validation inconclusive, output: \n",
        "SETUP: First-time setup completed successfully\n", "Environment validation PASSED\n",
        "FATAL: Velmo executable not found at: "},
       ".venv",
       venvSteps +
           "upgrade -m pip install --upgrade pip --disable-pip-version-check "
           "--no-warn-script-location\n" +
           requirements + imports},
      {"the private runtime",
       {},
       true,
       1,
       {"SETUP: findPython() returned: \"$ROOT/bin/python/bin/python3\"\n",
        "  [2/4] Bootstrapping pip for bundled Python...\n",
        "SETUP: Running: $ROOT/bin/python/bin/python3 -m ensurepip --upgrade\n",
        "        ✓ Pip bootstrapped for bundled Python\n",
        "SETUP: setuptools and wheel installed successfully\n", "Bundled Python OK\n",
        "Environment validation PASSED\n"},
       "bin/python",
       "version --version\nensurepip -m ensurepip --upgrade\n"
       "pip -m pip install --progress-bar off setuptools wheel\n" +
           requirements + imports},
      {"the private runtime's pip cannot be bootstrapped",
       {"FAKE_PYTHON_FAIL=ensurepip"},
       true,
       1,
       {"        ✗ Failed to bootstrap pip\n", "SETUP FAILED: ensurepip failed: exit status 1\n",
        kFatal},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FreshInstallation inst;
    fs::remove(inst.root() / "bin" / "velmo");
    std::vector<std::string> env = c.env;
    env.push_back("FAKE_PYTHON_RECORD=" + inst.record().string());
    if (c.bundled) {
      inst.AddFakePython("bin/python/bin/python3");
    } else {
      env.push_back("VELMO_PYTHON=" + inst.AddFakePython("fake/python").string());
    }
    LauncherProcess launcher(inst, env);
    // Watched as the page does, so a failed launcher need not hold its page for a reader.
    EXPECT_EQ(WatchPageUntilExit(inst, launcher, 30s).exitCode, c.exitCode);
    const std::string log = inst.LauncherLog();
    for (std::string line : c.logged) {
      for (size_t at; (at = line.find("$ROOT")) != std::string::npos;)
        line.replace(at, 5, inst.root().string());
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    for (const char* place : {".venv", "bin/python"})
      EXPECT_EQ(fs::exists(inst.root() / place / kMarker), c.marker == place) << place;
    // .env only after a set-up that passed its import test.
    EXPECT_EQ(fs::exists(inst.root() / ".env"), !c.marker.empty());
    if (!c.calls.empty()) EXPECT_EQ(ReadFile(inst.record()), c.calls);
  }
}

TEST(LauncherSetup, NoPythonShowsWhereItLooked) {
  FreshInstallation inst;
  const std::string none = (inst.root() / "none").string();
  LauncherProcess launcher(
      inst, {"VELMO_PYTHON=" + none,
             "PATH=" + inst.fakebin().string() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"});
  EXPECT_EQ(WatchPageUntilExit(inst, launcher, 30s).exitCode, 1);
  const std::string log = inst.LauncherLog();
  for (const std::string& line : std::vector<std::string>{
           "SETUP: findPython() returned: \"\"\n",
           "SETUP FAILED: Python not found on system\n",
           "\n  ✗ Python not found!\n\n  Please install Python 3.10+ from:\n"
           "  https://www.python.org/downloads/\n\n",
           "  Tried searching for:\n    - VELMO_PYTHON=" + none + " (Python 3.10 or newer)\n",
           "  Current PATH:\n    - " + inst.fakebin().string() +
               "\n    - /usr/local/bin\n    - /usr/bin\n    - /bin\n    - /usr/sbin\n"
               "    ... and 1 more entries\n\n",
           kFatal,
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(LauncherSetup, AHangingChildIsStoppedAtItsLimitOrByAStop) {
  // Past its time limit: the installer run fails and its tree goes.
  {
    FreshInstallation inst;
    const fs::path pidFile = inst.root() / "hang.pid";
    LauncherProcess launcher(inst,
                             inst.WithFakePython({"FAKE_PYTHON_HANG=requirements",
                                                  "FAKE_PYTHON_HANG_PIDFILE=" + pidFile.string(),
                                                  "LAUNCHER_INSTALL_TIMEOUT=1s"}));
    EXPECT_EQ(WatchPageUntilExit(inst, launcher, 30s).exitCode, 1);
    const std::string log = inst.LauncherLog();
    EXPECT_NE(log.find("SETUP FAILED: pip install failed: timed out after 1s\n"), std::string::npos)
        << log;
    const int child = PidFromFile(pidFile, 20s);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(WaitUntil([&] { return !ProcessRuns(child); }, 5s));
    EXPECT_FALSE(fs::exists(inst.root() / ".venv" / kMarker));
  }
  // A terminate signal during the set-up ends the running child with its tree, and the launcher.
  FreshInstallation inst;
  const fs::path pidFile = inst.root() / "hang.pid";
  LauncherProcess launcher(
      inst, inst.WithFakePython(
                {"FAKE_PYTHON_HANG=requirements", "FAKE_PYTHON_HANG_PIDFILE=" + pidFile.string()}));
  const int child = PidFromFile(pidFile, 20s);
  ASSERT_GT(child, 0);
  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(20s), 0);
  EXPECT_NE(inst.LauncherLog().find("Received signal: terminated\n"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessRuns(child); }, 5s));
  EXPECT_TRUE(inst.ProcessesInside().empty());
  EXPECT_FALSE(fs::exists(inst.root() / ".env"));
}

// A package index on loopback that knows nothing and counts what it is asked.
class CountingIndex {
 public:
  CountingIndex() : port_(FreePort()) {
    server_.Get(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++asked_;
      res.status = 404;
    });
    EXPECT_TRUE(server_.bind_to_port("127.0.0.1", port_));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CountingIndex() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/simple/";
  }
  [[nodiscard]] int Asked() const { return asked_; }

 private:
  int port_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<int> asked_{0};
};

// The first start on this machine: the distribution's interpreter and packages, nothing
// downloaded, the package index never asked, the real server ready at the end.
TEST(LauncherSetup, RealFirstStartSetsUpWithoutDownloadsAndReachesReady) {
  FreshInstallation inst(LauncherInstallation::Server::Real);
  fs::create_directory_symlink(fs::path(VELMO_SOURCE_DIR) / "web", inst.root() / "web");
  fs::copy_file(kFakes / "fake_nvidia_smi.sh", inst.fakebin() / "nvidia-smi");
  const fs::path smiCalls = inst.root() / "smi-calls.txt";
  // The index is allowed here, and answers nothing: the distribution's packages must do.
  CountingIndex index;
  LauncherProcess launcher(inst,
                           {"VELMO_PYTHON=/usr/bin/python3", "FAKE_SMI_RECORD=" + smiCalls.string(),
                            "-PIP_NO_INDEX", "PIP_INDEX_URL=" + index.Url()});
  ASSERT_TRUE(LogHas(inst, "Launcher now monitoring velmo process...\n", 180s))
      << inst.LauncherLog();
  const std::string log = inst.LauncherLog();
  EXPECT_NE(log.find("SETUP: First-time setup completed successfully\n"), std::string::npos);
  EXPECT_NE(log.find("Requirement already satisfied: grpcio"), std::string::npos);
  EXPECT_EQ(log.find("Downloading"), std::string::npos);
  EXPECT_EQ(index.Asked(), 0);
  // The stand-in's package list does not name torch: nvidia-smi is not even asked.
  EXPECT_FALSE(fs::exists(smiCalls));
  EXPECT_EQ(ReadFile(inst.root() / ".env"), ReadFile(inst.root() / ".env.example"));
  EXPECT_EQ(ReadFile(inst.root() / ".venv" / kMarker), "ok");
  EXPECT_EQ(HttpRequest(inst.http_port, "GET", "/ui/").status, 200);

  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(30s), 0) << inst.LauncherLog();
  EXPECT_TRUE(inst.ProcessesInside().empty());
}

}  // namespace
}  // namespace velmo::testing
