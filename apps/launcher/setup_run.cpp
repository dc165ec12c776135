/*
 * Takes the backend's Python runtime from nothing to tested by running child processes one after
 * another. firstTimeSetupStep asks checkSetupNeeded, lets keepWorkingVenv rescue an existing
 * environment, and otherwise calls runSetup, which picks an interpreter and goes on through
 * setUpBundled or setUpVenv. Both paths share installAndCheckPackages. A failed step returns
 * false, which travels up until firstTimeSetupStep ends the launcher. Apart from the interpreter's
 * path and a GPU flag, what one step leaves for the next lies on disk, so their order matters.
 */
#include "setup_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>

#include "base/path.h"
#include "base/text.h"
#include "child_run.h"
#include "console.h"
#include "exit.h"
#include "gpu_torch.h"
#include "launcher_log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "progress.h"
#include "python_search.h"
#include "server_config.h"
#include "setup_check.h"
#include "venv_staging.h"

namespace velmo::launcher {

namespace {

namespace fs = std::filesystem;

// What the stand-in backend imports.
const char* kImportTest = "import grpc; import google.protobuf; import cryptography; print('OK')";

// For short runs whose text the caller needs: command.output keeps its default, and callers read
// the text from the result. createVenv sets Console instead, and the pip steps go through runPip.
ChildResult runCollected(const std::string& interpreter, std::vector<std::string> args,
                         std::chrono::milliseconds limit) {
  ChildCommand command;
  command.program = interpreter;
  command.args = std::move(args);
  command.limit = limit;
  return runChild(command);
}

// Builds the whole message first and prints it in one call. `refused` holds one line for each
// interpreter the search turned down, so a user who has a Python can see why it was not taken.
void printPythonNotFound(const PythonPlaces& places, const std::vector<std::string>& refused) {
  std::string text = "\n  ✗ Python not found!\n\n  Please install Python 3.10+ from:\n";
  text += fmt::format("  {}\n\n", kPythonDownloadPage);
  text += "  Make sure python3 is on your PATH, or set VELMO_PYTHON to the interpreter.\n";
  text +=
      "  It needs the ssl, venv and ensurepip modules (on Debian: apt install python3-venv).\n\n";
  text += "  Tried searching for:\n";
  if (std::string chosen = launcherSetting("VELMO_PYTHON"); !chosen.empty())
    text += fmt::format("    - VELMO_PYTHON={}\n", chosen);
  text += fmt::format("    - {}\n", places.distribution);
  text += "    - python3\n    - python\n    - python3.10 to python3.14\n";
  if (!places.folders.empty()) {
    text += fmt::format("    - Common install locations ({})\n", fmt::join(places.folders, ", "));
  }
  if (!refused.empty()) {
    text += "\n  Refused:\n";
    for (const auto& line : refused) text += fmt::format("    - {}\n", line);
  }
  text += "\n  Current PATH:\n";
  const std::vector<std::string> entries = base::Split(launcherSetting("PATH"), ':');
  // Only the first five entries are shown: a PATH of eight gives five lines and then "... and 3
  // more entries".
  for (size_t i = 0; i < std::min<size_t>(entries.size(), 5); ++i)
    text += fmt::format("    - {}\n", entries[i]);
  if (entries.size() > 5) text += fmt::format("    ... and {} more entries\n", entries.size() - 5);
  print(text + "\n");
}

// Step 2 for the private runtime, the counterpart of createVenv. Only a failed ensurepip makes it
// return false, because each later step runs `-m pip` with this interpreter.
bool bootstrapBundledPip(const std::string& python) {
  print("  [2/4] Bootstrapping pip for bundled Python...\n");
  setProgress(16, "Setup: bootstrapping pip for bundled Python...", "starting");
  logLine("SETUP: [2/4] Bootstrapping pip for bundled Python...");
  // The interpreter's own copy of pip: nothing is downloaded and run.
  logf("SETUP: Running: {} -m ensurepip --upgrade", python);
  if (auto run = runPip(python, {"-m", "ensurepip", "--upgrade"}); !run.ok()) {
    print("        ✗ Failed to bootstrap pip\n");
    logf("SETUP FAILED: ensurepip failed: {}", run.error);
    return false;
  }
  print("        ✓ Pip bootstrapped for bundled Python\n");
  logLine("SETUP: Pip bootstrapped successfully");
  logLine("SETUP: Installing setuptools and wheel for bundled Python...");
  // A failure here is only a warning: if a package turns out to need these tools,
  // installRequirements fails and reports it.
  if (auto run =
          runPip(python, {"-m", "pip", "install", "--progress-bar", "off", "setuptools", "wheel"});
      !run.ok()) {
    print("        ⚠ Warning: setuptools/wheel install failed, continuing...\n");
    logf("SETUP WARNING: setuptools/wheel install failed: {}", run.error);
  } else {
    logLine("SETUP: setuptools and wheel installed successfully");
  }
  return true;
}

// Step 2 when there is no private runtime in use. It leaves an environment in the staging folder,
// which setUpVenv then fills, tests and moves; `.venv` itself is not touched here.
bool createVenv(const std::string& python) {
  print("  [2/4] Creating virtual environment...\n");
  setProgress(16, "Setup: creating Python virtual environment...", "starting");
  logLine("SETUP: [2/4] Creating Python virtual environment...");
  // An earlier set-up that was cut short may have left a staging folder behind. It has to go
  // first, or the new environment would be built on top of old files; if it cannot be removed, the
  // step fails before Python is run.
  if (auto cleared = clearVenvStaging(); !cleared) {
    print("        ✗ Failed to create virtual environment\n");
    logf("SETUP FAILED: venv creation failed: {}", cleared.error().what());
    return false;
  }
  // The system's packages stay visible: a machine that has them from its distribution
  // installs nothing. Built beside .venv, which stays as it is until this one works; its
  // shell prompt already carries the name of the place it goes to.
  logf("SETUP: Running: {} -m venv --system-site-packages --prompt {} {}", python, kVenvDir,
       kVenvStaging);
  ChildCommand command;
  command.program = python;
  command.args = {"-m", "venv", "--system-site-packages", "--prompt", kVenvDir, kVenvStaging};
  // The child's messages go to the console, so the user sees the reason for a failure there, while
  // the log gets run.error.
  command.output = ChildOutput::Console;
  command.limit = setupLimits().step;
  if (auto run = runChild(command); !run.ok()) {
    print("        ✗ Failed to create virtual environment\n");
    logf("SETUP FAILED: venv creation failed: {}", run.error);
    return false;
  }
  print("        ✓ Virtual environment created\n");
  logLine("SETUP: Virtual environment created successfully");
  return true;
}

// The oldest pip that installs the requirements' wheels (manylinux_2_28 builds of grpcio and
// cryptography need 20.3); an older one is upgraded first, a newer one is left as it is, so a
// machine with its distribution's packages never asks the package index.
constexpr std::pair<int, int> kMinimumPip = {20, 3};

}  // namespace

// Reads two numbers and ignores the rest of the line. For "pip 23.0.1 from ..." the prefix is cut,
// 23 is read up to the first dot, 0 up to the second, and the result is {23, 0}. "pip 21" gives
// {21, 0}.
std::optional<std::pair<int, int>> parsePipVersion(std::string_view output) {
  // "pip 23.0.1 from /usr/lib/python3/dist-packages/pip (python 3.11)"
  output = base::TrimSpace(output);
  if (!output.starts_with("pip ")) return std::nullopt;
  output.remove_prefix(4);
  int major = 0, minor = 0;
  // from_chars skips no spaces and needs at least one digit, so "pip x" gives nothing, as does a
  // major number too large for an int.
  auto [afterMajor, ec] = std::from_chars(output.data(), output.data() + output.size(), major);
  if (ec != std::errc()) return std::nullopt;
  const char* end = output.data() + output.size();
  if (afterMajor != end && *afterMajor == '.') {
    // A missing or unreadable minor number counts as 0 and does not reject the version: "pip 24.x"
    // gives {24, 0}. A dot at the very end leaves an empty range, which ends the same way.
    auto [afterMinor, ec2] = std::from_chars(afterMajor + 1, end, minor);
    if (ec2 != std::errc()) minor = 0;
  }
  return std::pair{major, minor};
}

namespace {

// A version that cannot be learned counts as too old, whether the run failed or its text did not
// parse. An unneeded upgrade costs a download, while an old pip could make the whole installation
// fail.
bool pipTooOld(const std::string& interpreter) {
  ChildResult run = runCollected(interpreter, {"-m", "pip", "--version"}, setupLimits().probe);
  auto version = run.ok() ? parsePipVersion(run.output) : std::nullopt;
  if (!version) {
    logf("SETUP: pip version unknown ({}): upgrading it", base::TrimSpace(run.output));
    return true;
  }
  logf("SETUP: pip {}.{} found (at least {}.{} needed)", version->first, version->second,
       kMinimumPip.first, kMinimumPip.second);
  // Pairs compare by major number first and by minor only when the majors are equal: {20, 2} is
  // too old, {20, 3} and {21, 0} are not.
  return *version < kMinimumPip;
}

// Returns nothing because the outcome does not decide the set-up: after a failed upgrade the old
// pip is still tried, and installRequirements settles whether it was good enough.
void upgradePip(const std::string& interpreter) {
  if (!pipTooOld(interpreter)) return;
  const std::vector<std::string> args = {"-m",
                                         "pip",
                                         "install",
                                         "--upgrade",
                                         "pip",
                                         "--disable-pip-version-check",
                                         "--no-warn-script-location"};
  logf("SETUP: Running: {} {}", interpreter, fmt::join(args, " "));
  if (auto run = runPip(interpreter, args); !run.ok()) {
    print("        ⚠ Warning: pip upgrade failed, continuing...\n");
    logf("SETUP WARNING: pip upgrade failed: {}", run.error);
  } else {
    logLine("SETUP: pip upgraded successfully");
  }
}

// The GPU build is only worth its download when the backend uses torch at all.
bool gpuStepIfDue(const std::string& interpreter) {
  if (!requirementsNameTorch(kRequirementsFile)) {
    logf("SETUP: {} does not name torch: no GPU build needed", kRequirementsFile);
    return false;
  }
  return gpuTorchStep(interpreter);
}

// Runs pip up to twice with the same list. A failure of the first run is expected on a machine
// that lacks some package, so it is logged without an error mark; only the second run can fail the
// step.
bool installRequirements(const std::string& interpreter) {
  setProgress(27, "Setup: fetching and installing Python packages (~200MB)...", "starting");
  logf("SETUP: Installing dependencies from: {}", kRequirementsFile);
  // The distribution's packages usually satisfy them all: try without the index first, and go
  // to it only for what is missing.
  std::vector<std::string> args = {"-m",         "pip",
                                   "install",    "--disable-pip-version-check",
                                   "--no-index", "--progress-bar",
                                   "off",        "--no-warn-script-location",
                                   "-r",         kRequirementsFile};
  if (runPip(interpreter, args).ok()) {
    print("        ✓ Dependencies installed\n");
    logLine("SETUP: Python dependencies installed successfully");
    return true;
  }
  logLine("SETUP: Not everything is installed locally: fetching what is missing");
  // Removes just this one argument, so both runs keep the same options otherwise. Packages already
  // present still satisfy their requirements in the second run, and pip fetches only the others.
  std::erase(args, std::string("--no-index"));
  if (auto run = runPip(interpreter, args); !run.ok()) {
    print("        ✗ Failed to install dependencies\n");
    logf("SETUP FAILED: pip install failed: {}", run.error);
    return false;
  }
  print("        ✓ Dependencies installed\n");
  logLine("SETUP: Python dependencies installed successfully");
  return true;
}

// Imports the packages in a fresh process of the interpreter that will be used, since pip can
// succeed and still leave a module that does not load. A false result keeps the callers from
// writing the marker.
bool importTest(const std::string& interpreter) {
  print("\n  Validating installation...\n");
  setProgress(44, "Setup: validating installed packages...", "starting");
  logLine("SETUP: Validating installation...");
  logLine("SETUP: Testing critical Python imports (grpc, google.protobuf, cryptography)...");
  ChildResult run = runCollected(interpreter, {"-c", kImportTest}, setupLimits().step);
  const std::string output(base::TrimSpace(run.output));
  if (run.ok()) {
    // The exit status decides, not the text. A run that ends well without printing OK gets a
    // warning and still passes, so odd output alone does not fail a set-up.
    if (run.output.find("OK") != std::string::npos) {
      print("        ✓ Python packages validated\n");
      logLine("SETUP: Python packages validated successfully");
    } else {
      print("        ⚠ Warning: Could not fully validate packages\n");
      logf("SETUP WARNING: Package validation inconclusive, output: {}", output);
    }
    return true;
  }
  print(
      fmt::format("        ✗ Python packages validation FAILED!\n\n"
                  "        Error: {}\n\n"
                  "        Setup completed but packages are broken.\n"
                  "        This usually means:\n"
                  "          - Internet connection issues during download\n"
                  "          - Incompatible Python version\n"
                  "          - Not enough disk space\n\n",
                  output));
  logf("SETUP FAILED: Package validation failed: {}", run.error);
  logf("SETUP FAILED: Import test output: {}", output);
  pauseBeforeExit();
  return false;
}

// The steps after the interpreter's own: its packages, the GPU build where due, the import test.
bool installAndCheckPackages(const std::string& interpreter, bool upgradeOldPip) {
  print("  [3/4] Installing Python dependencies...\n        (This may take 2-3 minutes...)\n");
  setProgress(20, "Setup: upgrading pip...", "starting");
  logLine("SETUP: [3/4] Installing Python dependencies...");
  // Only the virtual environment asks for this. The private runtime has just had its pip set up by
  // bootstrapBundledPip.
  if (upgradeOldPip) upgradePip(interpreter);
  // Comes before the requirements list because pip leaves a package alone that already satisfies
  // its requirement: a torch build installed here and accepted by the list is not replaced by
  // another one. The flag is kept for the check below.
  const bool gpu = gpuStepIfDue(interpreter);
  if (!installRequirements(interpreter)) return false;
  // Waits until the list is installed, so that it looks at the final set of packages. Its outcome
  // does not change the result of the set-up; the import test alone has the last word.
  if (gpu) cudaCheckStep(interpreter);
  return importTest(interpreter);
}

// The private runtime is changed in place, with no staging folder, so a failure can leave it
// partly installed. The missing marker then makes checkSetupNeeded ask for set-up again at the
// next start.
bool setUpBundled(const std::string& python) {
  if (!bootstrapBundledPip(python) || !installAndCheckPackages(python, false)) return false;
  writeDepsMarker(python);
  writeEnvFromExample();
  logLine("SETUP: First-time setup completed successfully");
  return true;
}

// The backend's imports pass with this interpreter (an import that fails ends it with 1); quiet.
bool importsRequirements(const std::string& interpreter) {
  return runCollected(interpreter, {"-c", kImportTest}, setupLimits().step).ok();
}

// A new environment in the staging folder, put in place of .venv only once it works.
bool setUpVenv(const std::string& python) {
  if (!createVenv(python)) return false;
  // From here to the move, each step must use this path. With venvPython() the packages would go
  // into the old `.venv`, or nowhere if there is none.
  const std::string staged = stagedVenvPython();
  if (!installAndCheckPackages(staged, true)) return false;
  // Written before the move so that the marker sits inside the environment and travels with it.
  // Written afterwards, a stop in between would leave a good `.venv` without its marker.
  writeDepsMarker(staged);
  logf("SETUP: Moving {} into place as {}", kVenvStaging, kVenvDir);
  // The import test is repeated with the path under `.venv`, not the staged one. A virtual
  // environment holds absolute paths, so one that worked in the staging folder can still fail in
  // its new place.
  if (auto placed = installStagedVenv([] { return importsRequirements(venvPython()); }); !placed) {
    print("        ✗ Failed to put the new environment in place\n");
    logf("SETUP FAILED: {}", placed.error().what());
    return false;
  }
  writeEnvFromExample();
  logLine("SETUP: First-time setup completed successfully");
  return true;
}

// After a failed set-up: the environment the backend ran with is untouched, and the user is told
// what to do about it.
void reportVenvLeftAlone() {
  (void)clearVenvStaging();
  std::string text = "\n";
  // This reassurance is left out on a first installation, where there was no environment to keep.
  if (!pathMissing(kVenvDir)) {
    text += fmt::format("  Your existing {} was left as it was.\n", kVenvDir);
    logf("SETUP: the existing {} was left as it was", kVenvDir);
  }
  text +=
      "  Fix what is reported above and start the launcher again. To build the environment with\n"
      "  another Python, set VELMO_PYTHON to a Python 3.10 or newer that has the ssl, venv and\n"
      "  ensurepip modules (on Debian: apt install python3-venv).\n\n";
  print(text);
}

}  // namespace

// Tries the folders in order and stops at the first complete write. For ".venv/bin/python" the
// parent folder is taken twice, which gives ".venv" and so the path that venvMarker names. The
// function returns nothing, so a caller does not learn that no folder could be written.
void writeDepsMarker(const std::string& interpreter) {
  std::vector<fs::path> candidates;
  std::string slashed = interpreter;
  // Separators are unified in a copy for the search below only; the candidate paths are made from
  // the interpreter as it was given.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // The private runtime's marker lies in its own folder, where the checks look for it.
  if (slashed.find(platform::HostConventionsOfThisSystem().bundledMarker) != std::string::npos)
    candidates.push_back(fs::path("bin/python") / kDepsMarker);
  candidates.push_back(fs::path(interpreter).parent_path().parent_path() / kDepsMarker);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  candidates.push_back((ec ? fs::path("unknown") : cwd) / kDepsMarker);
  for (const auto& candidate : candidates) {
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    const bool written = platform::WriteAll(fd, "ok");
    // A write error may show only when the file is closed, so both results must be good before the
    // search ends. Otherwise the next folder gets its turn.
    if (::close(fd) == 0 && written) return;
  }
}

void writeEnvFromExample() {
  // pathMissing is true only for a file that is certainly absent. A `.env` that exists but cannot
  // be examined therefore counts as present and keeps the user's settings.
  if (!pathMissing(".env")) return;
  auto example = platform::ReadWholeFile(".env.example");
  // Without a readable example no file is made. An empty `.env` would stop checkSetupNeeded from
  // asking again.
  if (!example) return;
  // Never over a .env that appeared meanwhile.
  int fd = ::open(".env", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = platform::WriteAll(fd, *example);
  if (::close(fd) != 0 || !written) ::unlink(".env");  // a cut copy would pass for a whole one
}

bool runSetup() { return runSetup(PythonPlaces{}); }

// Searches for an interpreter, checks that it runs, then leaves the rest to one of two paths. The
// search and version failures print their own explanation and pause before returning false, since
// the caller's fatal message only points back to what was printed above.
bool runSetup(const PythonPlaces& places) {
  print("  [1/4] Checking Python...\n");
  setProgress(13, "Setup: checking Python installation...", "starting");
  logLine("SETUP: Starting first-time setup...");
  logLine("SETUP: [1/4] Checking for Python installation...");
  const PythonSearch search = searchPython(places);
  // A reference into `search`, which must stay alive until the end of the function.
  const std::string& python = search.chosen;
  logf("SETUP: findPython() returned: {}", base::Quote(python));
  if (python.empty()) {
    logLine("SETUP FAILED: Python not found on system");
    printPythonNotFound(places, search.refused);
    pauseBeforeExit();
    return false;
  }

  logf("SETUP: Verifying Python version: {} --version", python);
  ChildResult version = runCollected(python, {"--version"}, setupLimits().probe);
  // The version is shown and logged but not compared here. What stops the set-up at this point is
  // an interpreter that was found and yet cannot complete such a simple run.
  if (!version.ok()) {
    print(fmt::format(
        "\n  ✗ Python found but couldn't get version!\n  Command: {} --version\n  Error: {}\n\n",
        python, version.error));
    logf("SETUP FAILED: Python version check failed: {}, output: {}", version.error,
         base::TrimSpace(version.output));
    pauseBeforeExit();
    return false;
  }
  const std::string versionText(base::TrimSpace(version.output));
  print(fmt::format("        ✓ Python found: {}\n", versionText));
  logf("SETUP: Python version: {}", versionText);

  const std::string bundled = findBundledPython();
  // The two paths are compared as text, so the search has to return exactly what findBundledPython
  // gives, an absolute path. A different spelling of the same file leads to the virtual
  // environment instead.
  if (!bundled.empty() && python == bundled) return setUpBundled(python);
  // Only this path needs the closing report and the clearing of the staging folder; setUpBundled
  // uses neither.
  if (setUpVenv(python)) return true;
  reportVenvLeftAlone();
  return false;
}

// Covers an environment that works but lacks its marker or whose `.env` is gone, for which
// checkSetupNeeded would otherwise lead to a full rebuild. The proof is a real import run, not the
// presence of files.
bool keepWorkingVenv() {
  // The private runtime is judged by its own marker; a missing interpreter leaves nothing to keep.
  if (!findBundledPython().empty() || pathMissing(venvPython())) return false;
  if (!importsRequirements(venvPython())) {
    logf("SETUP: {} does not import the backend's packages: the environment will be rebuilt",
         venvPython());
    return false;
  }
  logf("SETUP: {} imports the backend's packages: {} is kept as it is", venvPython(), kVenvDir);
  // An existing marker is not rewritten. Without this line a kept environment would go through the
  // import run again at each start.
  if (!pathExists(venvMarker())) writeDepsMarker(venvPython());
  writeEnvFromExample();
  return true;
}

// The progress values rise through the steps: 10 and 12 here, 13 to 44 inside runSetup, 48 at the
// end. A new step needs a value between those of its neighbours, or the display would jump back.
void firstTimeSetupStep() {
  setProgress(10, "Checking setup...", "starting");
  logLine("Checking if first-time setup is needed...");
  bool needed = checkSetupNeeded();
  // The order matters: keepWorkingVenv starts Python and may write files, so it runs only when the
  // cheap file check has asked for set-up.
  if (needed && keepWorkingVenv()) needed = false;
  logf("First-time setup needed: {}", needed);
  if (!needed) return;

  logLine("Starting first-time setup wizard...");
  std::string heading =
      fmt::format("\n{}{}  First-Time Setup{}\n\n", style::bold, style::cyan, style::reset);
  heading += "  This appears to be your first time running Velmo.\n";
  heading +=
      fmt::format("  {}Setup will create a Python environment and install its dependencies.{}\n",
                  style::dim, style::reset);
  heading += fmt::format("  {}This takes 3-5 minutes.{}\n\n", style::dim, style::reset);
  print(heading);
  // Without an interactive console nobody could press Enter, so both prompts are skipped and the
  // set-up runs straight through.
  if (interactiveConsole) {
    printLine("  Press Enter to begin (or Ctrl+C to cancel)...");
    readLineFromConsole();
    printLine();
  }
  setProgress(12, "Setup: starting first-time setup...", "starting");
  // The launcher ends here on failure, so the lines below run only after a successful set-up.
  if (!runSetup()) fatalError("Setup failed. Please check error messages above.");
  setProgress(48, "Setup complete", "starting");
  print(fmt::format("\n{}{}  Setup complete{}\n\n", style::bold, style::green, style::reset));
  if (interactiveConsole) {
    printLine("  Press Enter to start Velmo...");
    readLineFromConsole();
    printLine();
  }
}

}  // namespace velmo::launcher
