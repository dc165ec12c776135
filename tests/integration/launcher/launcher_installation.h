// A temporary installation for velmo-launcher: the launcher in bin/ beside a server program
// (the fake by default, the real bin/velmo on request), the backend's sources and virtual
// environment (or, fresh, no virtual environment yet), a .env with free ports, a free port for
// the launcher page, a home folder of its own (the desktop entry goes there) and a fake
// `xdg-open` first on PATH that records the addresses it was asked to open. The machine's pip
// settings are not passed on, and pip may not download anything.
#pragma once

#include <httplib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "server/velmo_process.h"
#include "support/text.h"

namespace velmo::testing {

class LauncherInstallation : public Installation {
 public:
  enum class Server { Fake, Real };
  // Linked: the repository's set-up virtual environment; Fresh: none yet.
  enum class Backend { Linked, Fresh };

  explicit LauncherInstallation(Server server = Server::Fake, Backend backend = Backend::Linked)
      : Installation(/*with_backend=*/backend == Backend::Linked,
                     /*with_server=*/server == Server::Real) {
    const fs::path source = VELMO_SOURCE_DIR;
    if (backend == Backend::Fresh) {
      fs::create_directory_symlink(source / "python_service", root() / "python_service");
    }
    fs::copy_file(source / "bin" / "velmo-launcher", root() / "bin" / "velmo-launcher");
    if (server == Server::Fake) fs::copy_file(FAKE_VELMO_PATH, root() / "bin" / "velmo");
    fs::create_directories(home());
    fs::create_directories(root() / "fakebin");
    const fs::path opener = root() / "fakebin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$FAKE_BROWSER_LOG\"\n";
    fs::permissions(opener, fs::perms::owner_all);
    do {
      page_port = FreePort();
    } while (page_port == http_port || page_port == grpc_port);
  }

  [[nodiscard]] fs::path home() const { return root() / "home"; }
  [[nodiscard]] fs::path launcherLock() const { return root() / "velmo-launcher.lock"; }
  [[nodiscard]] std::string LauncherLog() const {
    return ReadFile(root() / "logs" / "velmo-launcher.log");
  }
  [[nodiscard]] std::vector<std::string> BrowserOpens() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(root() / "browser.log"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  [[nodiscard]] std::string ConsoleAddress() const {
    return "http://127.0.0.1:" + std::to_string(http_port) + "/ui/";
  }
  [[nodiscard]] std::string PageAddress() const {
    return "http://127.0.0.1:" + std::to_string(page_port) + "/launcher";
  }

  // The .env.example of the installation: the ports of this installation, then the lines.
  void WriteEnvExample(const std::vector<std::string>& lines) const {
    std::ofstream env(root() / ".env.example");
    env << "MCP_SERVER_PORT=" << http_port << "\n"
        << "PYTHON_GRPC_PORT=" << grpc_port << "\n";
    for (const auto& line : lines) env << line << "\n";
  }

  [[nodiscard]] fs::path fakebin() const { return root() / "fakebin"; }

  // The launcher's environment: a home of its own, the fake opener first on PATH, no pip
  // settings of the machine and no downloads, the page's port, and the given entries (each in
  // place of one of the same name; "-NAME" removes that one). With the repository's virtual
  // environment linked in, the launcher keeps it, as it works.
  [[nodiscard]] std::vector<std::string> Environment(std::vector<std::string> extra = {}) const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {
        "HOME=" + home().string(),
        "XDG_DATA_HOME=",
        "XDG_CONFIG_HOME=",
        "PATH=" + fakebin().string() + ":" + (path ? path : ""),
        "FAKE_BROWSER_LOG=" + (root() / "browser.log").string(),
        "PIP_CONFIG_FILE=/dev/null",
        "PIP_NO_INDEX=1",
        "PIP_NO_CACHE_DIR=1",
        "LAUNCHER_WEB_PORT=" + std::to_string(page_port),
    };
    for (const auto& entry : extra) {
      const bool removal = entry.starts_with("-");
      const std::string name =
          removal ? entry.substr(1) + "=" : entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      if (!removal) env.push_back(entry);
    }
    return env;
  }

  int page_port = 0;
};

// One run of bin/velmo-launcher.
class LauncherProcess : public VelmoProcess {
 public:
  LauncherProcess(const LauncherInstallation& inst, std::vector<std::string> env = {},
                  std::vector<std::string> args = {})
      : VelmoProcess(inst, std::move(args), Stdin::Null, "bin/velmo-launcher",
                     inst.Environment(std::move(env))) {}
};

// Waits until the launcher log holds the text.
inline bool LogHas(const LauncherInstallation& inst, const std::string& text,
                   std::chrono::milliseconds limit = 30s) {
  return WaitUntil([&] { return inst.LauncherLog().find(text) != std::string::npos; }, limit);
}

// What the launcher page showed, followed as the browser does (the status, then the log from
// its offset) until the launcher ended: the last status answer, the log text and the exit code.
struct PageView {
  std::string status;
  std::string log;
  std::optional<int> exitCode;
};
inline PageView WatchPageUntilExit(const LauncherInstallation& inst, LauncherProcess& launcher,
                                   std::chrono::milliseconds limit = 40s) {
  httplib::Client page("127.0.0.1", inst.page_port);
  page.set_connection_timeout(1s);
  page.set_read_timeout(5s);
  PageView view;
  int64_t offset = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if ((view.exitCode = launcher.Wait(0ms))) break;
    if (auto res = page.Get("/launcher/status"); res && res->status == 200) view.status = res->body;
    auto res = page.Get("/launcher/logs?offset=" + std::to_string(offset));
    if (res && res->status == 200) {
      view.log += res->body;
      offset = std::stoll(res->get_header_value("X-Next-Offset"));
    }
    std::this_thread::sleep_for(100ms);
  }
  return view;
}

}  // namespace velmo::testing
