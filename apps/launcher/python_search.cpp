#include "python_search.h"

#include <fmt/format.h>

#include <charconv>

#include "base/path.h"
#include "base/text.h"
#include "child_run.h"
#include "launcher_log.h"
#include "platform/search_path.h"
#include "server_config.h"
#include "setup_check.h"

namespace velmo::launcher {

namespace {

std::optional<int> wholeNumber(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// Runs "--version" with the candidate: usable when it ends with 0 and names Python 3.10 or newer.
bool usable(const std::string& candidate) {
  ChildCommand command;
  command.program = candidate;
  command.args = {"--version"};
  command.limit = setupLimits().probe;
  ChildResult run = runChild(command);
  if (!run.ok()) {
    logf("findPython: {} --version failed: {}", candidate, run.error);
    return false;
  }
  auto version = parsePythonVersion(run.output);
  if (!version || !isSupportedPython(*version)) {
    logf("findPython: passing over {}: {} is not Python 3.10 or newer", candidate,
         base::Quote(base::TrimSpace(run.output)));
    return false;
  }
  return true;
}

bool onPath(const std::string& name) {
  std::lock_guard lock(environmentLock());
  return !platform::LookPath(name).empty();
}

}  // namespace

std::vector<std::string> pythonCommandNames() {
  return {"python3",    "python",     "python3.10", "python3.11",
          "python3.12", "python3.13", "python3.14"};
}

std::vector<std::string> commonPythonFolders() { return {"/usr/local/bin", "/usr/bin"}; }

std::optional<PythonVersion> parsePythonVersion(std::string_view versionOutput) {
  std::string_view text = base::TrimSpace(versionOutput);
  constexpr std::string_view kPrefix = "Python ";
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
  return version.major > 3 || (version.major == 3 && version.minor >= 10);
}

std::string findPython() { return findPython(commonPythonFolders()); }

std::string findPython(const std::vector<std::string>& folders) {
  if (std::string bundled = findBundledPython(); !bundled.empty()) {
    logf("findPython: bundled Python found at {}", bundled);
    return bundled;
  }
  // The user's choice replaces the search: a wrong one is reported, not worked around.
  if (std::string chosen = launcherSetting("VELMO_PYTHON"); !chosen.empty()) {
    logf("findPython: VELMO_PYTHON names {}", chosen);
    return usable(chosen) ? chosen : "";
  }
  for (const auto& name : pythonCommandNames()) {
    if (onPath(name) && usable(name)) return name;
  }
  for (const auto& folder : folders) {
    for (const auto& name : pythonCommandNames()) {
      const std::string path = base::JoinPath(folder, name);
      if (!pathMissing(path) && usable(path)) return path;
    }
  }
  return "";
}

}  // namespace velmo::launcher
