/*
 * Chooses a Python interpreter by trying candidates until one proves fit. searchPython takes a
 * bundled runtime at once; otherwise it lists the candidates in order of preference, has identity
 * turn each into a real file so that repeats are skipped, and has unfitness run the rest. The
 * first candidate without a complaint ends the search, and the complaints gathered before it stay
 * in the result. Reads of the environment go through the lock shared with the rest of the
 * launcher.
 */
#include "python_search.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "child_run.h"
#include "launcher_log.h"
#include "platform/search_path.h"
#include "server_config.h"
#include "setup_check.h"

namespace velmo::launcher {

namespace {

// What an interpreter runs to show it can make a virtual environment that installs packages:
// it prints "OK", or what it lacks.
const char* const kInterpreterProbe =
    "import importlib\n"
    "problems = []\n"
    "for name in ('ssl', 'venv', 'ensurepip'):\n"
    "    try:\n"
    "        module = importlib.import_module(name)\n"
    "        if name == 'ensurepip':\n"
    "            module.version()\n"
    "    except Exception as error:\n"
    "        problems.append('no working %s module (%s: %s)' % (name, type(error).__name__, "
    "error))\n"
    "print('; '.join(problems) or 'OK')\n";

// Reads the digits at the start and ignores what follows them: "11.2" gives 11 and "13rc1" gives
// 13. Text that starts with no number, or with one too large for an int, gives nothing.
std::optional<int> wholeNumber(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// Both probes run under the set-up's probe limit, so that the search does not depend on a
// candidate ending by itself.
ChildResult runProbe(const std::string& candidate, std::vector<std::string> args) {
  ChildCommand command;
  command.program = candidate;
  command.args = std::move(args);
  command.limit = setupLimits().probe;
  return runChild(command);
}

// Why the candidate cannot carry the set-up, or nothing when it can.
std::optional<std::string> unfitness(const std::string& candidate) {
  // The version is asked first, so an old interpreter is refused for its age and not for whatever
  // module it happens to lack.
  ChildResult version = runProbe(candidate, {"--version"});
  if (!version.ok()) return fmt::format("\"--version\" failed: {}", version.error);
  auto parsed = parsePythonVersion(version.output);
  if (!parsed || !isSupportedPython(*parsed)) {
    return fmt::format("it is {}, and the backend's packages need Python 3.10 or newer",
                       base::Quote(base::TrimSpace(version.output)));
  }
  ChildResult probe = runProbe(candidate, {"-c", kInterpreterProbe});
  const std::string said(base::TrimSpace(probe.output));
  if (probe.ok()) {
    // A normal exit is not enough, since the probe script also exits normally after listing
    // missing modules; only the exact text "OK" passes.
    if (said == "OK") return std::nullopt;
    return said.empty() ? "its module check printed nothing" : said;
  }
  // A crash's last line says what it was.
  const std::string lastLine(base::TrimSpace(said.substr(said.rfind('\n') + 1)));
  // When the output has no line break, rfind gives npos and npos + 1 wraps to 0, so lastLine is
  // then the whole output.
  return lastLine.empty() ? fmt::format("its module check failed: {}", probe.error)
                          : fmt::format("its module check failed: {}: {}", probe.error, lastLine);
}

// The file a candidate runs, with links resolved, so one interpreter reached by two names is
// tried once; "" when it cannot be found.
std::string identity(const std::string& candidate) {
  std::string path;
  {
    // Held for the look-up alone and released before the links are resolved on disk.
    std::lock_guard lock(environmentLock());
    path = platform::LookPath(candidate);
  }
  if (path.empty()) return "";
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  // If the links cannot be resolved, the path as found still serves as the identity.
  return ec ? path : resolved.string();
}

}  // namespace

std::vector<std::string> pythonCommandNames() {
  return {"python3",    "python",     "python3.10", "python3.11",
          "python3.12", "python3.13", "python3.14"};
}

std::optional<PythonVersion> parsePythonVersion(std::string_view versionOutput) {
  std::string_view text = base::TrimSpace(versionOutput);
  constexpr std::string_view kPrefix = "Python ";
  // Traced with "Python 3.11.2": the prefix goes, the first dot splits "3" from "11.2", and
  // wholeNumber reads 3 and 11. Without a dot, as in "Python 3", there is no result.
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto major = wholeNumber(text.substr(0, dot));
  auto minor = wholeNumber(text.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return PythonVersion{*major, *minor};
}

bool isSupportedPython(const PythonVersion& version) {
  // Compared as numbers, so 3.9 is refused and 3.10 passes, which a comparison of texts would get
  // the wrong way round.
  return version.major > 3 || (version.major == 3 && version.minor >= 10);
}

PythonSearch searchPython(const PythonPlaces& places) {
  PythonSearch search;
  if (std::string bundled = findBundledPython(); !bundled.empty()) {
    logf("findPython: bundled Python found at {}", bundled);
    search.chosen = bundled;
    return search;
  }
  // The user's choice and the distribution's interpreter are reported even when absent; a name
  // of the search that is not there is simply not a candidate.
  struct Candidate {
    std::string name;
    bool reportAbsence;
  };
  std::vector<Candidate> candidates;
  // Put first in the list, so the user's choice wins if it is fit; if it is not, the search goes
  // on with the others.
  if (std::string chosen = launcherSetting("VELMO_PYTHON"); !chosen.empty()) {
    logf("findPython: VELMO_PYTHON names {}", chosen);
    candidates.push_back({chosen, true});
  }
  candidates.push_back({places.distribution, true});
  for (const auto& name : pythonCommandNames()) candidates.push_back({name, false});
  for (const auto& folder : places.folders) {
    for (const auto& name : pythonCommandNames())
      candidates.push_back({base::JoinPath(folder, name), false});
  }

  std::set<std::string> tried;
  for (const auto& [candidate, reportAbsence] : candidates) {
    const std::string file = identity(candidate);
    if (file.empty()) {
      if (reportAbsence) {
        search.refused.push_back(candidate + ": not found");
        logf("findPython: refused {}: not found", candidate);
      }
      continue;
    }
    // The file is recorded before it is probed, so a refused interpreter is not run again under a
    // second name. If /usr/bin/python3 links to python3.11, the later python3.11 entry is passed
    // over without a second refusal.
    if (!tried.insert(file).second) continue;
    if (auto why = unfitness(candidate)) {
      search.refused.push_back(candidate + ": " + *why);
      logf("findPython: refused {}: {}", candidate, *why);
      continue;
    }
    logf("findPython: taking {} ({})", candidate, file);
    // Keeps the name as it was listed, not the resolved file, so this can be a bare name that
    // still needs PATH to run.
    search.chosen = candidate;
    return search;
  }
  // Here chosen is still empty, and refused holds the reasons to report.
  return search;
}

std::string findPython(const PythonPlaces& places) { return searchPython(places).chosen; }

}  // namespace velmo::launcher
