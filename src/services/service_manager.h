// Supervises the backend service for the life of the server: its status, start (or take-over of
// a backend that already listens), the exit watcher of a started process, stop, restart, and the
// captured log lines; when to restart automatically is the RestartPolicy's to say.
// A spawned backend is "starting" until it first answers a call (BackendAnswered). One that ends
// before that has failed to start, with the end of its standard error as the reason; one that
// ends after it has answered, or that an automatic restart started, is restarted at once, after
// its back-off and within the budget (an exit during a restart is taken up by that restart).
// Once the budget is spent, calls are told so (ExpectedBackend).
// mu_ guards the status fields and the policy; qdrantMu_ serialises vector database stops and is
// never taken while mu_ is held. Start holds mu_ across the port probes and the spawn; no
// operation holds it while waiting for a process. waitMu_ guards only the end mark that cuts the
// waits short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "logging/logger.h"
#include "pythonclient/backend_check.h"
#include "services/python_process.h"
#include "services/qdrant_stop.h"
#include "services/restart_policy.h"
#include "services/ring_buffer.h"

namespace velmo::services {

struct ServiceStatus {
  std::string Name;  // always "Python Service"
  std::string Status;
  std::string Uptime;  // only while "running" or "starting"
  int RestartCount = 0;
  std::string LastError;
};

// "1h 2m 5s", "1m 5s", "59s".
std::string formatDuration(std::chrono::nanoseconds d);

class ServiceManager {
 public:
  using Sleeper = std::function<void(std::chrono::nanoseconds)>;

  ServiceManager(config::Config cfg, std::shared_ptr<RingBuffer> goLogBuffer,
                 std::shared_ptr<RingBuffer> pythonLogBuffer);
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Set once the logging is complete, before any start.
  void SetLogger(logging::Logger logger);
  void SetEncryptionKey(std::vector<uint8_t> key);

  base::Status StartPythonService();
  base::Status StopPythonService();
  base::Status RestartPythonService();
  // Only while "starting", "running" or "failed"; otherwise ignored.
  void UpdateStatus(std::string_view status, std::string_view lastError);
  // The backend answered a call over a verified connection: a started one is running now (as
  // after UpdateStatus("running", "")).
  void BackendAnswered();
  [[nodiscard]] ServiceStatus GetPythonStatus() const;
  // service is "go" or "python"; any other name gives nothing.
  [[nodiscard]] std::vector<LogLine> GetLogs(std::string_view service, int64_t since,
                                             int max) const;
  [[nodiscard]] int64_t GetLogCount(std::string_view service) const;
  // Blocks for the back-off and the restart. True when a restart was made and succeeded.
  bool AttemptAutoRestart();
  // An automatic restart is waiting out its back-off or under way.
  [[nodiscard]] bool RestartInProgress() const;
  // Whether the last start was refused because another user's program holds the port.
  [[nodiscard]] bool PortHeldByStranger() const;
  void ResetRestartCount();
  // True when no automatic restart is left until the next healthy check.
  [[nodiscard]] bool RestartsExhausted() const;
  base::Status StopQdrantService();
  // True while a backend process that this manager spawned is held (not one it took over).
  [[nodiscard]] bool OwnsProcess() const;
  // Which backend the RPC client may talk to: the held process, else (none started, taken over,
  // or crashed) any of this user's; with the words for calls once the restarts have given up.
  [[nodiscard]] pythonclient::ExpectedBackend ExpectedBackend() const;
  // Called, outside mu_, whenever the backend may have changed: a process spawned or ended, a
  // take-over, a stop. Set once the RPC client exists; it runs on the task of the change.
  void SetBackendChangeHandler(std::function<void()> handler);

  [[nodiscard]] std::shared_ptr<RingBuffer> goLogBuffer() const { return goLogBuffer_; }
  [[nodiscard]] std::shared_ptr<RingBuffer> pythonLogBuffer() const { return pythonLogBuffer_; }

  // Tests replace the waits (restart back-off, the pause inside a restart).
  void SetSleeperForTesting(Sleeper sleeper);

  // Called by the exit watcher once a started backend process has ended, however it ended (a
  // crash, a stop, a restart), with the exit's text ("exit status 1", "signal: killed") and the
  // time it was seen: the work handed to that process ended with it. Set once, before the first
  // start; it runs on the watcher's task.
  using ExitHandler =
      std::function<void(const std::string& exit, std::chrono::system_clock::time_point ended)>;
  void SetProcessExitHandler(ExitHandler handler);

 private:
  base::Status checkEarlyExit(const std::shared_ptr<PythonProcess>& started);
  // Restarts for `cause` as the policy allows, again for each exit during the restart. One for
  // an exit is made only if nothing else has started or stopped the backend during the back-off.
  bool attemptRestart(RestartCause cause);
  // The policy's verdict other than Restart, logged and shown; called with mu_ held (released).
  void refuseRestart(RestartPolicy::Verdict verdict, RestartCause cause, const base::Error& port,
                     std::unique_lock<std::shared_mutex>& lock);
  // Passes when no other user's program holds the backend's address; else fails with why.
  base::Status checkPortIsOurs(bool* stranger) const;
  void monitorPythonProcess(std::shared_ptr<PythonProcess> process);
  // Records a crash with the process's last error output; true when it is to be restarted at
  // once (it had answered, or an automatic restart started it).
  bool recordExit(const std::shared_ptr<PythonProcess>& process, const platform::ExitStatus& exit);
  // Whether the end of `process` is a crash to record: it is the current, watched backend and
  // no stop or restart is under way. Called with mu_ held.
  bool exitIsACrash(const std::shared_ptr<PythonProcess>& process) const;
  // Logs "started successfully" at the held process's first answer; releases the lock.
  void noteAnswered(std::unique_lock<std::shared_mutex>& lock);
  // Cut short when the manager goes away.
  void sleep(std::chrono::nanoseconds d) const;
  void backendChanged() const;
  std::chrono::system_clock::time_point startedAt() const;

  const config::Config cfg_;
  const std::shared_ptr<RingBuffer> goLogBuffer_;
  const std::shared_ptr<RingBuffer> pythonLogBuffer_;
  Sleeper sleeper_;          // set before use, read-only afterwards
  ExitHandler exitHandler_;  // set before use, read-only afterwards

  // What a spawned backend says while it waits for a knowledge base that another backend still
  // holds: the status page shows it while the start goes on. One per spawn, written by that
  // process's output readers (which may outlive this manager), under its own mutex.
  struct StartNote {
    void Follow(std::string_view line);
    std::string Text() const;

   private:
    mutable std::mutex mu;
    std::string text;  // empty once the backend has the knowledge base
  };

  mutable std::shared_mutex mu_;  // guards every field below
  std::shared_ptr<PythonProcess> pythonCmd_;
  std::shared_ptr<StartNote> startNote_;  // the current spawn's
  std::string pythonStatus_ = "stopped";
  std::chrono::system_clock::time_point pythonStarted_{};
  std::chrono::steady_clock::time_point pythonStartedSteady_{};
  std::string pythonError_;
  bool answered_ = false;          // the held process has answered a call
  bool spawnedByRestart_ = false;  // the held process was started by an automatic restart
  RestartPolicy restarts_;
  bool refusedByStranger_ = false;  // the last start found another user's program on the port
  logging::Logger logger_;
  std::vector<uint8_t> encryptionKey_;

  std::mutex qdrantMu_;  // held for a whole vector database stop

  mutable std::mutex waitMu_;  // guards ending_
  mutable std::condition_variable waitEnd_;
  bool ending_ = false;

  mutable std::mutex changeMu_;  // guards changeHandler_; never held while calling it
  std::function<void()> changeHandler_;

  // Exit watchers, one per spawned process; joined on destruction.
  std::mutex watchersMu_;
  std::vector<std::jthread> watchers_;
};

}  // namespace velmo::services
