#include "server_run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "banner.h"
#include "base/context.h"
#include "command_line.h"
#include "config/config.h"
#include "config/env.h"
#include "encryption/data_key.h"
#include "fatal_exit.h"
#include "http/host_guard.h"
#include "http/router.h"
#include "http/server.h"
#include "http/swappable_handler.h"
#include "ingestion/job_hooks.h"
#include "logging/colour.h"
#include "logging/logger.h"
#include "mcp/server.h"
#include "mcp/stdio.h"
#include "mcp/streamable_http.h"
#include "metrics/collector.h"
#include "platform/memory_return.h"
#include "platform/stop_signals.h"
#include "pythonclient/client.h"
#include "resources.h"
#include "run_events.h"
#include "server_lock.h"
#include "services/health_monitor.h"
#include "services/ring_buffer.h"
#include "services/service_manager.h"
#include "startup_pages.h"
#include "startup_wait.h"
#include "tools.h"
#include "transport.h"
#include "webui/frame/backend_ranking.h"
#include "webui/frame/origin_guard.h"
#include "webui/routes.h"

namespace velmo::app {

namespace {

using namespace std::chrono_literals;

std::string readSystemPrompt(const std::string& root) {
  std::ifstream in(std::filesystem::path(root) / "SystemPrompt.txt", std::ios::binary);
  if (!in) return "";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::atomic<RunEvents*> g_events{nullptr};  // set once, before any request can call shutdownFunc

}  // namespace

void shutdownFunc() {
  if (auto* events = g_events.load()) events->Signal(SIGINT);
}

int runServer(int argc, char** argv) {
  // A peer that hangs up (the MCP client on stdout, an HTTP client) is an error on that write,
  // not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);

  // 1. Command line.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cli = parseCommandLine(argc > 0 ? argv[0] : "velmo", args, std::cerr);
  if (cli.exit_code) return *cli.exit_code;

  // 2. Settings.
  auto loaded = config::Load("");
  if (!loaded) {
    std::cerr << "config error: " << loaded.error().message << "\n";
    return 1;
  }
  config::Config cfg = std::move(*loaded);

  // 3. Transport.
  auto choice = chooseTransport(cli.transport, cfg.ServerTransport,
                                config::getenv("MCP_SERVER_TRANSPORT", ""), stdinIsPipeOrFile());
  if (!choice) {
    std::cerr << choice.error().message << "\n";
    return 1;
  }
  if (choice->auto_switched) {
    std::cerr << "[velmo] stdin is a pipe; auto-switching to stdio transport\n" << std::flush;
  }
  const std::string transport = choice->transport;
  const bool serveHTTP = choice->servesHTTP();
  // Progress lines, the banner and console logging only where nobody reads MCP from a stream.
  const bool showProgress = transport == "http";
  if (!serveHTTP) cfg.WebUIEnabled = false;

  // 4. Logging, then again with the server's own line buffer as an extra output; only the
  // second, the one kept, says so in the log.
  const auto logConfig = logging::FromEnvironment(showProgress);
  auto firstLogger = logging::Setup("velmo-go", &logConfig, {}, false);
  if (!firstLogger) {
    std::cerr << "logging setup error: " << firstLogger.error().message << "\n";
    return 1;
  }
  auto goBuffer = std::make_shared<services::RingBuffer>(1000);
  auto pythonBuffer = std::make_shared<services::RingBuffer>(1000);
  services::ServiceManager manager(cfg, goBuffer, pythonBuffer);
  auto loggerResult = logging::Setup("velmo-go", &logConfig, {services::NewLogWriter(goBuffer)});
  if (!loggerResult) {
    std::cerr << "logging re-setup error: " << loggerResult.error().message << "\n";
    return 1;
  }
  const logging::Logger logger = *loggerResult;
  manager.SetLogger(logger);
  // What a burst of large requests freed goes back to the system once the burst is over.
  platform::FreedMemoryReturn freedMemoryReturn;
  // Jobs handed to a backend process that has ended can no longer finish.
  manager.SetProcessExitHandler([logger](const std::string& exit, jobs::TimePoint ended) {
    ingestion::FailJobsOfEndedBackend(exit, ended, &logger);
  });

  // 5. Lock, only where HTTP is served: one listener per installation.
  if (serveHTTP) {
    const std::string lockPath = (std::filesystem::path(cfg.RootDir) / "velmo.lock").string();
    auto release = acquireServerLock(lockPath);
    if (!release) {
      // Only a live server holds the lock (one that was killed leaves a file that never
      // blocks), so there is nothing to remove by hand.
      if (lockHeldByAnotherServer(release.error())) {
        std::cerr << "[!] Velmo HTTP server is already running: " << release.error().message << "\n"
                  << "    To stop it send SIGTERM/SIGINT, or use the Web UI.\n";
      } else {
        std::cerr << "[!] Velmo HTTP server cannot take its lock: " << release.error().message
                  << "\n"
                  << "    Check that this user may create and write " << lockPath << ".\n";
      }
      return 1;
    }
    setProcessLockRelease(std::move(*release));
  }

  // 6. Data key. Nothing runs yet that a fatal exit would have to stop.
  {
    auto key = [&]() -> base::Result<encryption::DataKey> {
      auto fingerprint = encryption::DeviceFingerprint();
      if (!fingerprint) return std::unexpected(fingerprint.error());
      auto installation = encryption::InstallationID(cfg.RootDir);
      if (!installation) return std::unexpected(installation.error());
      return encryption::DeriveDataKey(*installation, *fingerprint);
    }();
    if (!key) {
      fatalExit(&logger, nullptr, &cfg, "Failed to derive data encryption key", &key.error());
    }
    manager.SetEncryptionKey(std::vector<uint8_t>(key->begin(), key->end()));
    logger.Info().Msg(
        "Data encryption key derived — Python service will encrypt/decrypt data at rest");
  }

  RunEvents events;
  g_events.store(&events);

  // 7. Early listener: "Starting Up" on every path until the router is swapped in. The loopback
  // guard stands in front of everything, in every phase.
  http::swappableHandler root(startingUpHandler);
  setProcessSwappableHandler(&root);
  std::unique_ptr<http::Server> httpServer;
  if (serveHTTP) {
    http::Handler front =
        http::LoopbackGuard(root.AsHandler(), cfg.ServerHost, cfg.DisableLocalhostProtection);
    http::ServerOptions httpOptions;
    // No handler behind this listener takes a larger body than the MCP endpoint does, except
    // the console's upload, which streams its body into files under its own limit.
    httpOptions.max_body_bytes = mcp::StreamableHttp::Options{}.max_body_bytes;
    if (cfg.WebUIEnabled) {
      httpOptions.streamed_paths[std::string(webui::kStreamedUploadPath)] =
          static_cast<size_t>(cfg.WebUIMaxUploadBytes);
    }
    httpServer = std::make_unique<http::Server>(cfg.ServerHost, static_cast<int>(cfg.ServerPort),
                                                std::move(front), httpOptions, logger);
    // A bind failure waits in the queue until the run phase, after the whole start-up.
    httpServer->Start([&events](const base::Error& error) { events.HTTPError(error); });
    logger.Info().Str("address", httpServer->Address()).Msg("HTTP server listening (startup mode)");
  }

  // 8. Start-up record.
  logger.LogStartup({{"version", kServerVersion},
                     {"server_host", cfg.ServerHost},
                     {"server_port", cfg.ServerPort},
                     {"grpc_host", cfg.PythonGRPCHost},
                     {"grpc_port", cfg.PythonGRPCPort},
                     {"root_dir", cfg.RootDir}});

  // 9. Backend start. The link to the backend is plain and unauthenticated: only a backend on
  // this machine is used, and that is decided before anything connects anywhere.
  if (auto local = pythonclient::LocalBackendAddresses(cfg.PythonGRPCHost); !local) {
    fatalExit(&logger, &manager, &cfg, "The backend must run on this machine", &local.error());
  }
  if (cfg.PythonAutoStart) {
    logger.Info().Msg("Auto-starting Python service");
    if (auto started = manager.StartPythonService(); !started) {
      fatalExit(&logger, &manager, &cfg, "Failed to auto-start Python service", &started.error());
    }
  } else {
    logger.Info().Msg("Python auto-start disabled - expecting external Python service");
  }

  // 10-13. One budget for the port, the connection and the readiness. The backend the server
  // started ending before it is ready ends the wait at once, with why it ended.
  const std::string backendAddress = fmt::format("{}:{}", cfg.PythonGRPCHost, cfg.PythonGRPCPort);
  auto budget = base::Context::WithTimeout(base::Context::Background(), 120s);
  Hopeless startedBackendEnded = [&]() -> std::optional<std::string> {
    if (!cfg.PythonAutoStart || manager.OwnsProcess()) return std::nullopt;
    auto status = manager.GetPythonStatus();
    if (status.Status == "failed" && !status.LastError.empty()) return status.LastError;
    return std::nullopt;
  };
  logger.Info().Str("addr", backendAddress).Msg("Waiting for Python service to start...");
  if (auto open = waitForTCPPort(budget, backendAddress, showProgress, std::cerr,
                                 [&]() -> std::optional<std::string> {
                                   if (auto why = startedBackendEnded()) {
                                     return "Python service crashed on startup: " + *why;
                                   }
                                   return std::nullopt;
                                 });
      !open) {
    // As an exit within the start's own early-exit window is told.
    fatalExit(&logger, &manager, &cfg,
              budget->Done() ? "Python service gRPC port did not open in time"
                             : "Failed to auto-start Python service",
              &open.error());
  }
  auto dialed = pythonclient::Client::Dial(budget, backendAddress, cfg.PythonGRPCTimeout,
                                           [&manager] { return manager.ExpectedBackend(); });
  if (!dialed) {
    fatalExit(&logger, &manager, &cfg, "Failed to connect to Python gRPC service", &dialed.error());
  }
  std::unique_ptr<pythonclient::Client> client = std::move(*dialed);
  // Nothing goes to a backend that is not verified. Each change of the link is logged once; the
  // status shows a stranger on the port at once, and a started backend "running" from its
  // first answer, without waiting for the next health check.
  client->SetLinkHandler([logger, &manager](const pythonclient::LinkState& link) {
    using pythonclient::LinkPhase;
    if (link.phase == LinkPhase::Verified) {
      logger.Info().Msg("Python service verified and answering; calls go to it");
      manager.BackendAnswered();
      return;
    }
    // A stop asked for (the Status page's, a restart's, the shutdown's) is no fault of the link.
    if (const auto status = manager.GetPythonStatus().Status;
        status == "stopping" || status == "stopped") {
      logger.Info().Msg("Python service stopped; calls wait for its next start");
      return;
    }
    logger.Warn()
        .Str("state", pythonclient::PhaseName(link.phase))
        .Str("reason", link.cause)
        .Str("detail", link.detail)
        .Msg(link.phase == LinkPhase::Refused
                 ? "Python service refused; calls fail without sending until it is verified"
                 : "Python service not verified; calls wait for the check");
    if (link.stranger) manager.UpdateStatus("failed", link.cause);
  });
  manager.SetBackendChangeHandler([c = client.get()] { c->BackendMayHaveChanged(); });
  logger.Info().Msg("Python gRPC connected, waiting for service initialization...");
  // Waiting on is pointless once the backend the server started has ended, or once the program
  // it attached to refuses or drops every connection.
  Hopeless hopeless = [&]() -> std::optional<std::string> {
    if (manager.OwnsProcess()) return std::nullopt;
    auto link = client->Link();
    if (link.phase == pythonclient::LinkPhase::Refused &&
        link.cause != pythonclient::kBackendRestarting) {
      return link.cause;
    }
    if (auto why = startedBackendEnded()) return "Python service ended while starting: " + *why;
    return std::nullopt;
  };
  if (auto ready = waitForPythonReady(*client, budget, logger, showProgress, std::cerr, hopeless);
      !ready) {
    base::Error error = ready.error();
    // A program that is not a backend holds the port: say which, and what to do.
    if (!manager.OwnsProcess() && !client->Link().stranger) {
      const int port = static_cast<int>(cfg.PythonGRPCPort);
      const auto targets = pythonclient::LocalBackendAddresses(cfg.PythonGRPCHost);
      const std::string holder = pythonclient::DescribePortHolder(
          port, targets && !targets->empty() ? targets->front() : "127.0.0.1");
      if (holder != "an unknown program") {
        error = base::Error(fmt::format(
            "{}; port {} is held by {}, which does not answer as a Velmo backend: stop that "
            "program, or set PYTHON_GRPC_PORT to a free port",
            error.message, port, holder));
      }
    }
    fatalExit(&logger, &manager, &cfg, "Python service failed to initialize", &error);
  }
  logger.Info().Msg("Python service is ready");

  // 14. MCP server, its tools and resources, and the MCP endpoint on the router.
  mcp::Server mcpServer(
      mcp::Server::Info{cfg.ServerName, std::string(kServerVersion), readSystemPrompt(cfg.RootDir)},
      logger);
  metrics::Collector collector;
  // The backend answers by now: the tools describe its search in the words it reports.
  addTools(mcpServer, cfg, *client, collector, logger, webui::backendRanking(*client));
  addResourceTemplate(mcpServer, cfg, logger);
  http::Router serverMux;
  mcp::StreamableHttp::Options mcpOptions;
  mcpOptions.path = cfg.ServerPath;
  mcpOptions.session_timeout = cfg.SessionTimeout;
  // Each open stream holds one worker of the listener's pool (up to 512), so several
  // clients can each keep one.
  mcpOptions.max_event_streams = 64;
  mcp::StreamableHttp mcpHTTP(mcpServer, mcpOptions);
  if (auto mounted = serverMux.Handle(cfg.ServerPath, mcpHTTP.Handler()); !mounted) {
    fatalExit(&logger, &manager, &cfg, "Failed to mount the MCP endpoint", &mounted.error());
  }

  // 15. Signals: from here on interrupt and terminate start the shutdown.
  platform::notifyStopSignals([&events](int signo) { events.Signal(signo); });

  // 16. Web console.
  if (cfg.WebUIEnabled) {
    logger.Info().Str("path", cfg.WebUIPath).Msg("Registering Web UI routes");
    if (auto registered = webui::RegisterRoutes(serverMux, *client, collector, cfg, logger,
                                                &manager, shutdownFunc);
        !registered) {
      fatalExit(&logger, &manager, &cfg, "Failed to register Web UI routes", &registered.error());
    }
    // RegisterRoutes has logged "Web UI routes registered" with the pages it added.
    if (transport == "http")
      writeBanner(std::cout, cfg.ServerHost, cfg.ServerPort, logging::ColourWanted(STDOUT_FILENO));
  }

  // 17. Swap: requests reach the router from now on.
  if (serveHTTP) {
    root.Set(webui::RemoveForeignWorkers(serverMux.AsHandler()));
    logger.Info()
        .Str("address", httpServer->Address())
        .Str("path", cfg.ServerPath)
        .Msg("MCP server listening");
  }

  // 18. Health monitor, in every transport. Where HTTP is served a person can restart the
  // backend, so only a stdio-only server ends when automatic restarts run out.
  auto healthScope = base::Context::WithCancel(base::Context::Background());
  std::function<void()> backendDied;
  if (transport == "stdio") backendDied = [&events] { events.BackendDied(); };
  std::thread([healthScope, &client, backendDied, logger, &manager] {
    services::startHealthMonitor(healthScope, *client, backendDied, logger, manager);
  }).detach();

  // 19. Standard input and output.
  auto stdioScope = base::Context::WithCancel(base::Context::Background());
  if (transport == "stdio") {
    logger.Info().Msg("MCP stdio server listening");
    std::thread([&mcpServer, stdioScope, &events] {
      events.StdioEnded(mcp::RunStdio(mcpServer, stdioScope, 0, 1));
    }).detach();

    // Run phase, stdio alone.
    auto event = events.Wait();
    switch (event.kind) {
      case RunEvents::Kind::BackendDied:
        logger.Warn().Msg("Python service has died (stdio mode)");
        stdioScope->Cancel();
        break;
      case RunEvents::Kind::Signal:
        logger.Warn()
            .Str("signal", platform::signalName(event.signal))
            .Msg("Shutdown signal received (stdio mode)");
        stdioScope->Cancel();
        break;
      case RunEvents::Kind::StdioEnded:
        if (event.failed) logger.Error().Err(event.error).Msg("STDIO server error");
        break;
      case RunEvents::Kind::HTTPError:
        break;  // no listener in this transport
    }
    healthScope->Cancel();
    if (cfg.PythonAutoStart) {
      logger.Info().Msg("Stopping managed Python service");
      if (auto stopped = manager.StopPythonService(); !stopped) {
        logger.Warn().Err(stopped.error()).Msg("Error stopping Python service");
      }
    }
    stdioScope->Cancel();
    (void)client->Close();
    budget->Cancel();
    exitProcess(0);
  }
  if (transport == "both") {
    std::thread([&mcpServer, stdioScope, logger] {
      logger.Info().Msg("MCP stdio server listening");
      if (auto ended = mcp::RunStdio(mcpServer, stdioScope, 0, 1); !ended) {
        logger.Error().Err(ended.error()).Msg("STDIO server error");
      }
    }).detach();
  }

  // Run phase, "http" and "both".
  for (;;) {
    auto event = events.Wait();
    if (event.kind == RunEvents::Kind::HTTPError) {
      fatalExit(&logger, &manager, &cfg, "HTTP server error", &event.error);
    }
    if (event.kind == RunEvents::Kind::BackendDied) {
      logger.Warn().Msg("Python service has died - initiating graceful shutdown");
      break;
    }
    if (event.kind == RunEvents::Kind::Signal) {
      logger.Warn()
          .Str("signal", platform::signalName(event.signal))
          .Msg("Shutdown signal received");
      break;
    }
    // The end of a "both" stdio session does not stop the server.
  }

  // Graceful shutdown. The health monitor goes first: a check of a backend being stopped
  // would only report (or even restart) what the shutdown itself does.
  logger.Info().Msg("Starting graceful shutdown...");
  healthScope->Cancel();
  if (cfg.WebUIEnabled) {
    if (auto aborted = ingestion::DrainInFlightJobs(30s, &logger); aborted > 0) {
      logger.Warn()
          .Int("aborted_jobs", aborted)
          .Msg("Aborted in-flight ingestion jobs due to shutdown timeout");
    }
  }
  // A backend started later (from the console, or by an automatic restart) is ours to stop
  // too, even when the server did not start one itself.
  if (cfg.PythonAutoStart || manager.OwnsProcess()) {
    logger.Info().Msg("Stopping managed Python service");
    auto stopResult = std::make_shared<std::promise<base::Status>>();
    auto stopped = stopResult->get_future();
    // The stop may outlast its 7 s; it then keeps running until the process ends.
    std::thread([stopResult, &manager] {
      stopResult->set_value(manager.StopPythonService());
    }).detach();
    if (stopped.wait_for(7s) == std::future_status::ready) {
      if (auto result = stopped.get(); !result) {
        logger.Warn().Err(result.error()).Msg("Error stopping Python service");
      }
    } else {
      logger.Warn().Msg("Python service stop timed out after 7s");
    }
  }
  // Open event streams end first: the HTTP shutdown waits for what is in progress, and an
  // attached client's stream would otherwise stay open until its deadline.
  mcpHTTP.EndStreams();
  auto httpShutdown = base::Context::WithTimeout(base::Context::Background(), 5s);
  if (auto down = httpServer->Shutdown(httpShutdown); !down) {
    logger.Error().Err(down.error()).Msg("Error during HTTP server shutdown");
  }
  // Sessions end only now, so the calls the HTTP shutdown waited for could finish.
  mcpHTTP.Shutdown();
  logger.LogShutdown("Graceful shutdown completed");
  httpShutdown->Cancel();
  stdioScope->Cancel();
  (void)client->Close();
  budget->Cancel();
  releaseProcessLock();
  exitProcess(0);
}

}  // namespace velmo::app
