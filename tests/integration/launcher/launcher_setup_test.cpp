// velmo-launcher's first-time set-up as a user meets it, in fresh installations: an interpreter
// stand-in that fails or hangs in a chosen step, and one real first start with the system's
// interpreter and packages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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
    // The half-made environment is gone with it; there was no .venv to keep.
    EXPECT_FALSE(fs::exists(inst.root() / ".venv"));
    EXPECT_FALSE(fs::exists(inst.root() / ".venv.new"));
    EXPECT_FALSE(fs::exists(inst.root() / ".env"));
    EXPECT_NE(log.find("  Fix what is reported above and start the launcher again."),
              std::string::npos);
  }

  // The next start finds no environment and sets it up again, this time to the end, and the
  // server starts.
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
  const std::string imports =
      "imports -c import grpc; import google.protobuf; import cryptography; print('OK')\n";
  EXPECT_EQ(ReadFile(inst.record()),
            "version --version\n"
            "modules\n"
            "version --version\n"
            "venv -m venv --system-site-packages --prompt .venv .venv.new\n"
            "pipversion -m pip --version\n"  // new enough: no upgrade
            "requirements -m pip install --disable-pip-version-check --no-index --progress-bar "
            "off --no-warn-script-location -r python_service/requirements.txt\n" +
                imports +  // in the staging folder
                imports);  // once more in its place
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
      "version --version\nmodules\nversion --version\n"
      "venv -m venv --system-site-packages --prompt .venv .venv.new\npipversion -m pip --version\n";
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
           imports + imports},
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
           requirements + imports + imports},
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

// Every entry under the folder, in order: its path, kind and mode, and a file's modification
// time and a hash of its bytes, or a link's target. Equal snapshots: nothing in it was written,
// moved or replaced.
std::string TreeSnapshot(const fs::path& dir) {
  std::vector<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    std::string entry = fs::relative(it->path(), dir).string() + " " + std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      entry += " -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      entry += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
               " " + std::to_string(std::hash<std::string>{}(ReadFile(it->path())));
    }
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const auto& entry : entries) text += entry + "\n";
  return text;
}

// Standard output of a shell command, and whether it ended with 0.
std::pair<std::string, bool> RunShell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {"", false};
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return {out, ::pclose(pipe) == 0};
}

// A Python without ssl, as a self-built one behind a version manager's shim may be: Debian's
// interpreter with its ssl module shadowed by one that fails to import. It is python3 first on
// PATH, and notes each way it was run in `calls`.
fs::path AddPythonWithoutSsl(const LauncherInstallation& inst, const fs::path& calls) {
  const fs::path shadow = inst.root() / "no-ssl";
  fs::create_directories(shadow);
  std::ofstream(shadow / "ssl.py") << "raise ImportError(\"No module named '_ssl'\")\n";
  const fs::path wrapper = inst.fakebin() / "python3";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "if [ \"$1\" = -m ]; then echo \"-m $2\"; else echo \"$1\"; fi >>'"
                         << calls.string() << "'\n"
                         << "PYTHONPATH='" << shadow.string() << "' exec /usr/bin/python3 \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper;
}

// A working environment made as `make run` makes it (Debian's interpreter, the system's packages
// visible), without .env: the launcher keeps it byte for byte, whatever python3 on PATH is,
// writes only what is missing beside it, and the real server starts its backend with it. The
// same with the marker missing: only the marker is added.
TEST(LauncherSetup, AWorkingEnvironmentIsKeptAsItIs) {
  FreshInstallation inst(LauncherInstallation::Server::Real);
  fs::create_directory_symlink(fs::path(VELMO_SOURCE_DIR) / "web", inst.root() / "web");
  const fs::path venv = inst.root() / ".venv";
  ASSERT_TRUE(RunShell("/usr/bin/python3 -m venv --system-site-packages --without-pip '" +
                       venv.string() + "'")
                  .second);
  std::ofstream(venv / kMarker) << "ok";
  const fs::path calls = inst.root() / "no-ssl-calls.txt";
  AddPythonWithoutSsl(inst, calls);

  for (const bool withMarker : {true, false}) {
    SCOPED_TRACE(withMarker ? "no .env" : "no marker");
    if (!withMarker) fs::remove(venv / kMarker);
    const std::string before = TreeSnapshot(venv);
    const size_t earlier = inst.LauncherLog().size();  // the log of the sessions before
    {
      LauncherProcess launcher(inst);
      ASSERT_TRUE(WaitUntil(
          [&] {
            return inst.LauncherLog().find("Launcher now monitoring velmo process...\n", earlier) !=
                   std::string::npos;
          },
          120s))
          << inst.LauncherLog();
      EXPECT_EQ(HttpRequest(inst.http_port, "GET", "/ui/").status, 200);
      launcher.Signal(SIGTERM);
      EXPECT_EQ(launcher.Wait(30s), 0) << inst.LauncherLog();
    }
    const std::string log = inst.LauncherLog().substr(earlier);
    EXPECT_NE(log.find("SETUP: .venv/bin/python imports the backend's packages: .venv is kept as "
                       "it is\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Starting first-time setup wizard"), std::string::npos);
    // The backend ran from it.
    EXPECT_NE(inst.ServerLog().find(".venv/bin/python"), std::string::npos);
    EXPECT_EQ(ReadFile(inst.root() / ".env"), ReadFile(inst.root() / ".env.example"));
    EXPECT_EQ(ReadFile(venv / kMarker), "ok");
    if (!withMarker) fs::remove(venv / kMarker);
    EXPECT_EQ(TreeSnapshot(venv), before);
    EXPECT_FALSE(fs::exists(inst.root() / ".venv.new"));
    // Nothing asked the interpreter on PATH anything.
    EXPECT_FALSE(fs::exists(calls));
  }
}

// No environment yet, and the Python first on PATH (and named by VELMO_PYTHON) has no ssl: it is
// refused with the reason, Debian's interpreter builds the environment beside where it goes, and
// once moved there it works from its place: its interpreter, its pip and its files name .venv.
TEST(LauncherSetup, AFreshEnvironmentComesFromAPythonThatCanBuildIt) {
  FreshInstallation inst;
  const fs::path calls = inst.root() / "no-ssl-calls.txt";
  const fs::path withoutSsl = AddPythonWithoutSsl(inst, calls);
  LauncherProcess launcher(inst, {"VELMO_PYTHON=" + withoutSsl.string()});
  ASSERT_TRUE(LogHas(inst, "Launcher now monitoring velmo process...\n", 120s))
      << inst.LauncherLog();
  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(30s), 0);
  const std::string log = inst.LauncherLog();
  for (const std::string& line : std::vector<std::string>{
           "First-time setup needed: true\n",
           "findPython: refused " + withoutSsl.string() +
               ": no working ssl module (ImportError: No module named '_ssl')\n",
           "SETUP: findPython() returned: \"/usr/bin/python3\"\n",
           "SETUP: Running: /usr/bin/python3 -m venv --system-site-packages --prompt .venv "
           ".venv.new\n",
           "SETUP: Moving .venv.new into place as .venv\n",
           "SETUP: First-time setup completed successfully\n",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // Asked what it is and what it has, and refused once, though it is on PATH as well.
  EXPECT_EQ(ReadFile(calls), "--version\n-c\n");

  const fs::path venv = inst.root() / ".venv";
  EXPECT_FALSE(fs::exists(inst.root() / ".venv.new"));
  EXPECT_FALSE(fs::exists(inst.root() / ".venv.old"));
  EXPECT_EQ(ReadFile(venv / kMarker), "ok");
  const auto [prefix, prefixOk] =
      RunShell("'" + (venv / "bin/python").string() +
               "' -c 'import sys, grpc, google.protobuf, cryptography; print(sys.prefix)'");
  EXPECT_TRUE(prefixOk) << prefix;
  EXPECT_EQ(prefix, venv.string() + "\n");
  const auto [pip, pipOk] = RunShell("'" + (venv / "bin/pip").string() + "' --version");
  EXPECT_TRUE(pipOk) << pip;
  EXPECT_NE(pip.find(venv.string()), std::string::npos) << pip;
  for (const auto& entry : fs::directory_iterator(venv / "bin")) {
    if (!entry.is_symlink()) {
      EXPECT_EQ(ReadFile(entry.path()).find(".venv.new"), std::string::npos) << entry.path();
    }
  }
  EXPECT_EQ(ReadFile(venv / "pyvenv.cfg").find(".venv.new"), std::string::npos);
}

// A broken environment (its interpreter does not import the backend's packages) without marker
// or .env: set-up builds a new one beside it. Whichever step of that fails, the old one is left
// exactly as it was and the user is told what to do; one that works takes its place.
TEST(LauncherSetup, AFailedRepairLeavesThePreviousEnvironmentUntouched) {
  struct Case {
    std::string label;
    std::string failing;  // the stand-in's step that fails; "" none
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"the package install fails", "requirements",
       "SETUP FAILED: pip install failed: exit status 1\n"},
      {"the import test fails", "imports", "SETUP FAILED: Package validation failed: "},
      {"the environment cannot be made", "venv",
       "SETUP FAILED: venv creation failed: exit status 1\n"},
      {"a repair that works takes its place", "",
       "SETUP: First-time setup completed successfully\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FreshInstallation inst;
    fs::remove(inst.root() / "bin" / "velmo");
    const fs::path venv = inst.root() / ".venv";
    fs::create_directories(venv / "bin");
    fs::create_directories(venv / "lib" / "python3.11" / "site-packages");
    std::ofstream(venv / "pyvenv.cfg") << "home = /usr/bin\ninclude-system-site-packages = true\n";
    std::ofstream(venv / "bin" / "python") << "#!/bin/sh\nexit 1\n";
    fs::permissions(venv / "bin" / "python", fs::perms::owner_all);
    fs::create_symlink("python", venv / "bin" / "python3");
    std::ofstream(venv / "lib" / "python3.11" / "site-packages" / "mine.py") << "X = 1\n";
    const std::string before = TreeSnapshot(venv);

    std::vector<std::string> extra;
    if (!c.failing.empty()) extra.push_back("FAKE_PYTHON_FAIL=" + c.failing);
    LauncherProcess launcher(inst, inst.WithFakePython(extra));
    EXPECT_EQ(WatchPageUntilExit(inst, launcher, 30s).exitCode, 1);
    const std::string log = inst.LauncherLog();
    EXPECT_NE(log.find("SETUP: .venv/bin/python does not import the backend's packages: the "
                       "environment will be rebuilt\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged << "\n" << log;
    EXPECT_FALSE(fs::exists(inst.root() / ".venv.new"));
    EXPECT_FALSE(fs::exists(inst.root() / ".venv.old"));
    if (c.failing.empty()) {
      EXPECT_EQ(ReadFile(venv / "bin" / "python"), ReadFile(kFakes / "fake_python.sh"));
      EXPECT_EQ(ReadFile(venv / kMarker), "ok");
      EXPECT_FALSE(fs::exists(venv / "lib"));
      EXPECT_TRUE(fs::exists(inst.root() / ".env"));
      continue;
    }
    EXPECT_EQ(TreeSnapshot(venv), before);
    EXPECT_NE(log.find("  Your existing .venv was left as it was.\n"
                       "  Fix what is reported above and start the launcher again."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("SETUP: the existing .venv was left as it was\n"), std::string::npos);
    EXPECT_NE(log.find(kFatal), std::string::npos);
    EXPECT_FALSE(fs::exists(inst.root() / ".env"));
  }
}

}  // namespace
}  // namespace velmo::testing
