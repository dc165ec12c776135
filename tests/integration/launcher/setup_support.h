// What the set-up tests build for themselves, offline: an installation folder that is the working
// folder of the test (the set-up works relative to it) with its own launcher log, fake
// interpreters and a fake nvidia-smi first on PATH, small wheels made on the spot, a package index
// served on loopback, and an environment without the machine's own pip settings.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher_log.h"
#include "progress.h"
#include "support/net.h"
#include "support/scoped_env.h"
#include "unit/launcher/launcher_test_util.h"

extern char** environ;

namespace velmo::launcher::testing {

inline const fs::path kFakes = fs::path(VELMO_SOURCE_DIR) / "tests/integration/launcher/fakes";
// The distribution's interpreter, which sees the distribution's packages.
inline const char* kSystemPython = "/usr/bin/python3";

// A wheel of one module holding the source, made with the system interpreter; its path.
inline fs::path MakeWheel(const fs::path& dir, const std::string& name, const std::string& version,
                          const std::string& source) {
  fs::create_directories(dir);
  const fs::path sourceFile = dir / (name + ".source");
  WriteText(sourceFile, source);
  const std::string command = std::string(kSystemPython) + " '" +
                              (kFakes / "make_wheel.py").string() + "' '" + dir.string() + "' " +
                              name + " " + version + " '" + sourceFile.string() + "' >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  fs::remove(sourceFile);
  return dir / (name + "-" + version + "-py3-none-any.whl");
}

// A package index on loopback: "<root>/<project>/" pages listing the wheels added, the wheels
// themselves, 404 for anything else; every path asked for is kept.
class LocalIndex {
 public:
  LocalIndex() : port_(::velmo::testing::FreePort()) {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      asked_.push_back(req.path);
      auto found = files_.find(req.path);
      if (found == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second.first, found->second.second);
    });
    // Bound before the constructor returns: the first request never finds the port closed.
    EXPECT_TRUE(server_.bind_to_port("127.0.0.1", port_));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalIndex() {
    server_.stop();
    thread_.join();
  }

  // root: "/whl/cu124/"; the project's page lists the wheel.
  void AddWheel(const std::string& root, const std::string& project, const fs::path& wheel) {
    std::lock_guard lock(mu_);
    const std::string name = wheel.filename().string();
    files_[root + project + "/"] = {
        "<html><body><a href=\"" + name + "\">" + name + "</a></body></html>", "text/html"};
    files_[root + project + "/" + name] = {ReadText(wheel), "application/octet-stream"};
  }

  [[nodiscard]] std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  int port_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;  // guards files_ and asked_
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::vector<std::string> asked_;
};

// An installation folder as the working folder, with its log open for the test's life, a fake
// bin folder first on PATH, and none of the machine's pip or set-up settings.
class SetupFolder {
 public:
  SetupFolder() {
    fs::create_directories(fakebin());
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.starts_with("PIP_")) names_.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : names_) env.Unset(name);
    for (const char* name : {"VELMO_PYTHON", "VELMO_TORCH_CUDA", "VELMO_TORCH_INDEX_URL",
                             "VIRTUAL_ENV", "PYTHONHOME", "PYTHONPATH", "LAUNCHER_PROBE_TIMEOUT",
                             "LAUNCHER_STEP_TIMEOUT", "LAUNCHER_INSTALL_TIMEOUT"})
      env.Unset(name);
    env.Set("PIP_CONFIG_FILE", "/dev/null");
    env.Set("PIP_NO_CACHE_DIR", "1");
    env.Set("PIP_RETRIES", "0");
    env.Set("PIP_TIMEOUT", "5");
    env.Set("PATH", fakebin().string() + ":/usr/bin:/bin");
    EXPECT_TRUE(initLauncherLog().has_value());
    setProgressListener([this](const LauncherProgress& p) { progress_.push_back(p); });
  }
  ~SetupFolder() {
    setProgressListener({});
    closeLauncherLog();
  }

  [[nodiscard]] fs::path root() const { return folder_.path(); }
  [[nodiscard]] fs::path fakebin() const { return root() / "fakebin"; }
  [[nodiscard]] std::string Log() const { return ReadText(root() / kLauncherLogFile); }
  // The percentages set so far, in order.
  [[nodiscard]] std::vector<int> Percentages() const {
    std::vector<int> out;
    for (const auto& p : progress_) out.push_back(p.percent);
    return out;
  }
  [[nodiscard]] const std::vector<LauncherProgress>& Progress() const { return progress_; }

  // A copy of a fake program under the given name in the fake bin folder.
  fs::path AddFake(const std::string& fake, const std::string& name) const {
    const fs::path target = fakebin() / name;
    fs::copy_file(kFakes / fake, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all);
    return target;
  }
  void WriteRequirements(const std::string& text) const {
    WriteText(root() / "python_service" / "requirements.txt", text);
  }

  ::velmo::testing::ScopedEnv env;

 private:
  WorkingFolder folder_;
  std::vector<std::string> names_;
  std::vector<LauncherProgress> progress_;
};

}  // namespace velmo::launcher::testing
