#include "page_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "http/host_guard.h"
#include "http/reply.h"
#include "http/router.h"
#include "http/same_origin.h"
#include "http/server.h"
#include "launcher_log.h"
#include "log_chunk.h"
#include "page_html.h"
#include "platform/files.h"
#include "server_config.h"
#include "supervision.h"

namespace velmo::launcher {

namespace {

using namespace std::chrono_literals;

constexpr const char* kListenHost = "127.0.0.1";
// Long enough for a browser that is still opening to load the page and poll it once.
constexpr auto kFinalStateHold = 3s;

// What the page has seen, for the hold at a failure exit.
std::atomic<bool> g_serving{false};
std::atomic<bool> g_error_shown{false};   // a status answer carried "error"
std::atomic<bool> g_status_read{false};   // a page has asked for the status
std::atomic<bool> g_stop_shown{false};    // a status answer carried "stopped"
std::atomic<int64_t> g_log_served_to{0};  // the furthest offset a log answer reached

// Answers with the body, then runs `sent` once the answer is written out (when the server lets
// go of it): the failure hold waits on what reached the page, not on what was prepared for it.
void replyThen(http::Response& res, std::string body, const char* type,
               std::function<void()> sent) {
  if (body.empty()) {
    // Nothing to deliver through a provider.
    res.set_content("", type);
    sent();
    return;
  }
  auto data = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(
      data->size(), type,
      [data](size_t offset, size_t length, http::DataSink& sink) {
        return sink.write(data->data() + offset, length);
      },
      [sent = std::move(sent)](bool) { sent(); });
}

void serveStatus(const PageSite& site, http::Response& res) {
  const LauncherProgress progress = site.progress();
  nlohmann::ordered_json status;
  status["phase"] = progress.phase;
  status["progress"] = progress.percent;
  status["state"] = progress.state;
  res.set_header("Cache-Control", "no-store");
  replyThen(res, status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            "application/json", [state = progress.state] {
              g_status_read = true;
              if (state == "error") g_error_shown = true;
              if (state == "stopped") g_stop_shown = true;
            });
}

void serveLog(const PageSite& site, const http::Request& req, http::Response& res) {
  const int64_t offset =
      req.has_param("offset") ? parseLogOffset(req.get_param_value("offset")) : 0;
  const int64_t start = site.logStart ? site.logStart() : 0;
  auto chunk = readLogChunk(site.baseFolder + "/" + kLauncherLogFile, start + offset);
  if (!chunk) {
    if (chunk.error() == LogChunkError::NotAvailable) {
      return http::Error(res, "log file not available", 404);
    }
    return http::Error(res, "invalid offset", 400);
  }
  res.set_header("X-Next-Offset", std::to_string(chunk->next - start));
  replyThen(res, std::move(chunk->bytes), "text/plain; charset=utf-8", [next = chunk->next] {
    int64_t seen = g_log_served_to.load();
    while (next > seen && !g_log_served_to.compare_exchange_weak(seen, next)) {
    }
  });
}

void serveIcon(const PageSite& site, const std::string& name, const char* type,
               http::Response& res) {
  auto data = platform::ReadWholeFile(site.baseFolder + "/web/static/" + name);
  if (!data) return http::NotFound(res);
  res.set_content(std::move(*data), type);
}

// The console's type faces, so the page asks no other host for them: "fonts.css" and the
// "files/<name>.woff2" it names, nothing else below web/static/fonts.
void serveFont(const PageSite& site, std::string_view path, http::Response& res) {
  constexpr std::string_view kPrefix = "/launcher/fonts/";
  const std::string_view rel = path.substr(kPrefix.size());
  constexpr std::string_view kFiles = "files/", kWoff2 = ".woff2";
  const bool sheet = rel == "fonts.css";
  const bool face = rel.starts_with(kFiles) && rel.ends_with(kWoff2) &&
                    rel.size() > kFiles.size() + kWoff2.size() &&
                    std::all_of(rel.begin() + kFiles.size(), rel.end() - kWoff2.size(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                    });
  if (!sheet && !face) return http::NotFound(res);
  auto data = platform::ReadWholeFile(site.baseFolder + "/web/static/fonts/" + std::string(rel));
  if (!data) return http::NotFound(res);
  res.set_content(std::move(*data), sheet ? "text/css; charset=utf-8" : "font/woff2");
}

// The port of a listening address "host:port"; nothing when the text after the colon is no
// port number.
std::optional<int> portOf(const std::string& address) {
  const std::string text = address.substr(address.rfind(':') + 1);
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int port = std::atoi(text.c_str());
  if (port > 65535) return std::nullopt;
  return port;
}

int64_t fileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

}  // namespace

PageSite defaultPageSite(const std::string& baseFolder) {
  return PageSite{
      baseFolder,
      [] { return webConsoleAddress(loadServerConfig()); },
      [] { return readProgress(); },
      [] { return requestStopFromPage(); },
      [] { return launcherLogSessionStart(); },
  };
}

http::Handler launcherPageHandler(PageSite site) {
  auto router = std::make_shared<http::Router>();
  auto shared = std::make_shared<const PageSite>(std::move(site));
  (void)router->Handle("/launcher", [shared](const http::Request&, http::Response& res) {
    res.set_content(launcherPageHTML(shared->consoleAddress()), "text/html; charset=utf-8");
  });
  (void)router->Handle("/launcher/status", [shared](const http::Request&, http::Response& res) {
    serveStatus(*shared, res);
  });
  (void)router->Handle("/launcher/logs", [shared](const http::Request& req, http::Response& res) {
    serveLog(*shared, req, res);
  });
  (void)router->Handle("/launcher/shutdown", {"POST"},
                       [shared](const http::Request&, http::Response& res) {
                         // A request that finds one pending is dropped.
                         (void)shared->requestStop();
                         res.status = 200;
                       });
  (void)router->Handle("/launcher/fonts/", [shared](const http::Request& req, http::Response& res) {
    serveFont(*shared, req.path, res);
  });
  (void)router->Handle("/favicon.ico", [shared](const http::Request&, http::Response& res) {
    serveIcon(*shared, "favicon.ico", "image/x-icon", res);
  });
  (void)router->Handle("/favicon.png", [shared](const http::Request&, http::Response& res) {
    serveIcon(*shared, "favicon.png", "image/png", res);
  });
  http::Handler routed = [router](const http::Request& req, http::Response& res) {
    router->ServeHTTP(req, res);
  };
  return http::LoopbackGuard(http::SameOriginGuard(std::move(routed)), kListenHost,
                             /*disabled=*/false);
}

std::string launcherListenAddress() {
  const std::string port = launcherSetting("LAUNCHER_WEB_PORT");
  return std::string(kListenHost) + ":" + (port.empty() ? "3236" : port);
}

std::optional<std::string> startLauncherWebUI() {
  const std::string address = launcherListenAddress();
  const std::optional<int> port = portOf(address);
  if (!port) {
    logf("Could not start the launcher page: listen tcp {}: invalid port", address);
    return std::nullopt;
  }
  http::ServerOptions options;
  options.read_header_timeout = 10s;
  options.read_timeout = 10s;
  options.write_timeout = 10s;
  options.idle_timeout = 30s;
  options.max_threads = 16;
  options.max_body_bytes = 64 << 10;
  options.refusal_log = [](const std::string& line) { logf("Launcher page: {}", line); };
  // Lives until the launcher ends; the process exit stops it.
  auto* server =
      new http::Server(kListenHost, *port, launcherPageHandler(defaultPageSite(".")), options);
  // A failed bind is reported from Start itself; a later end of the listener from its task.
  struct Outcome {
    std::mutex mu;  // guards both
    bool started = false;
    std::string bindFailure;
  };
  auto outcome = std::make_shared<Outcome>();
  server->Start([outcome](const base::Error& error) {
    std::lock_guard lock(outcome->mu);
    if (!outcome->started) {
      outcome->bindFailure = error.what();
      return;
    }
    logf("Launcher page server stopped: {}", error.what());
  });
  {
    std::lock_guard lock(outcome->mu);
    if (!outcome->bindFailure.empty()) {
      logf("Could not start the launcher page: {}", outcome->bindFailure);
      return std::nullopt;
    }
    outcome->started = true;
  }
  g_serving = true;
  return "http://" + std::string(kListenHost) + ":" + std::to_string(server->Port()) + "/launcher";
}

void holdPageForStop() {
  setPhase("Velmo has stopped", "stopped");
  // Only an open page polls; without one there is nobody to wait for.
  if (!g_serving || !g_status_read) return;
  const auto deadline = std::chrono::steady_clock::now() + kFinalStateHold;
  while (std::chrono::steady_clock::now() < deadline && !g_stop_shown) {
    std::this_thread::sleep_for(20ms);
  }
}

void holdPageForFinalState() {
  const LauncherProgress progress = readProgress();
  // The page left for the console once it read "ready".
  if (progress.state == "ready") return;
  if (progress.state != "error") setPhase(progress.phase, "error");
  if (!g_serving) return;
  const int64_t logEnd = fileSize(kLauncherLogFile);
  const auto deadline = std::chrono::steady_clock::now() + kFinalStateHold;
  while (std::chrono::steady_clock::now() < deadline &&
         !(g_error_shown && g_log_served_to >= logEnd)) {
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace velmo::launcher
