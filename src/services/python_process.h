// Starting and stopping the backend service process: interpreter choice, command line, the
// child's environment, the two tasks that read its output line by line, and the tree stop.
// Nothing is kept here between starts; the ServiceManager owns the PythonProcess.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "logging/logger.h"
#include "platform/process.h"

namespace velmo::services {

struct PythonProcessOptions {
  std::string servicePath;  // script; relative paths are looked up under workDir
  std::string venvPath;     // absolute
  std::string workDir;
  std::vector<uint8_t> encryptionKey;  // 32 bytes, or empty
};

using LineCallback = std::function<void(std::string_view level, std::string_view line)>;

// A started backend. Its two output readers run detached until their streams end: a
// grandchild that inherited the pipes may keep them open after the backend itself is gone, and
// no caller should block on that.
// The last lines that tell why a process ended: everything it wrote to standard error and the
// error-tagged lines of its standard output, in the order read, kept so that the reason of an
// early end can be shown. Its own mutex guards the lines and the count of open streams.
class OutputTail {
 public:
  static constexpr size_t kLines = 10;
  static constexpr size_t kLineBytes = 500;

  explicit OutputTail(int streams) : open_(streams) {}
  void Add(std::string_view line);
  void End();  // one stream has ended
  // The kept lines, oldest first, once every stream has ended or `wait` has passed.
  std::vector<std::string> Lines(std::chrono::nanoseconds wait) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::deque<std::string> lines_;
  int open_;
};

// A folder of this user's that no one else may enter (0700), made for one backend's RPC socket
// so that the server reaches the backend it started without going through the TCP port. Removed
// with the object (the backend removes it itself on a clean stop).
class RpcSocketFolder {
 public:
  static constexpr const char* kEnv = "VELMO_RPC_SOCKET";
  // In $TMPDIR when its path leaves room for a socket name, else in /tmp.
  static base::Result<std::unique_ptr<RpcSocketFolder>> Make();
  ~RpcSocketFolder();
  RpcSocketFolder(const RpcSocketFolder&) = delete;
  RpcSocketFolder& operator=(const RpcSocketFolder&) = delete;

  [[nodiscard]] const std::string& SocketPath() const { return socket_; }

 private:
  explicit RpcSocketFolder(std::string folder);
  std::string folder_;
  std::string socket_;
};

class PythonProcess {
 public:
  explicit PythonProcess(std::shared_ptr<platform::Process> process,
                         std::unique_ptr<RpcSocketFolder> socket = nullptr)
      : process_(std::move(process)),
        errorTail_(std::make_shared<OutputTail>(2)),
        socket_(std::move(socket)) {}

  [[nodiscard]] int Pid() const { return process_->Pid(); }
  // The backend's private RPC socket; empty when it was started without one.
  [[nodiscard]] std::string SocketPath() const { return socket_ ? socket_->SocketPath() : ""; }
  platform::ExitStatus Wait() { return process_->Wait(); }
  [[nodiscard]] const std::shared_ptr<platform::Process>& process() const { return process_; }
  // The last lines the process wrote about its faults.
  [[nodiscard]] const std::shared_ptr<OutputTail>& errorTail() const { return errorTail_; }

 private:
  std::shared_ptr<platform::Process> process_;
  std::shared_ptr<OutputTail> errorTail_;
  std::unique_ptr<RpcSocketFolder> socket_;
};

base::Result<std::shared_ptr<PythonProcess>> SpawnPythonProcess(logging::Logger logger,
                                                                LineCallback onLine,
                                                                const PythonProcessOptions& opts);
base::Status StopPythonProcess(const std::shared_ptr<PythonProcess>& process,
                               std::chrono::nanoseconds grace, logging::Logger logger);

std::string getPythonExecutable(
    const std::string& venvPath,
    const platform::HostConventions& host = platform::HostConventionsOfThisSystem());
// The private interpreter beside the virtual environment when it exists, else "".
std::string findBundledPython(
    const std::string& venvPath,
    const platform::HostConventions& host = platform::HostConventionsOfThisSystem());
bool isBundledPython(const std::string& path, const platform::HostConventions& host =
                                                  platform::HostConventionsOfThisSystem());

// The child's environment: inherited entries, the interpreter folders in front of the search
// path, VIRTUAL_ENV for a virtual environment, unbuffered UTF-8 output, and the data key.
std::vector<std::string> buildEnv(const std::string& venvPath,
                                  const std::vector<uint8_t>& encryptionKey,
                                  const std::vector<std::string>& inherited,
                                  const platform::HostConventions& host);
std::vector<std::string> buildEnv(const std::string& venvPath,
                                  const std::vector<uint8_t>& encryptionKey);

// Longest line kept; the rest of a longer line is read and dropped.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// Reads fd to its end (and closes it), handing every non-empty line to onLine with its level.
// At the end, the stream's faults (error lines other than ingestion outcomes) are counted in
// one warning; a stream without any ends with a debug record.
void readOutput(int fd, std::string_view defaultLevel, const LineCallback& onLine,
                logging::Logger logger);

// Level of one backend output line by its tags, else defaultLevel.
std::string detectPythonLevel(std::string_view line, std::string_view defaultLevel);

}  // namespace velmo::services
