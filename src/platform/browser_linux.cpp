/*
 * Looks up the opener, spawns it with the current environment and hands the child to a detached
 * thread that waits for it. Success means only that the spawn succeeded.
 */
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "platform/browser.h"
#include "platform/process.h"
#include "platform/search_path.h"

namespace velmo::platform {

base::Status OpenBrowser(const std::string& url) {
  std::string opener = LookPath("xdg-open");
  if (opener.empty()) return base::Fail("xdg-open not found on PATH");
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return base::Fail("cannot open /dev/null");
  SpawnOptions options;
  options.program = opener;
  options.args = {url};
  options.env = CurrentEnvironment();
  options.pipeStdout = false;
  options.pipeStderr = false;
  options.outputFd = null_fd;
  // The descriptor is closed straight after this, before the result is checked, so a failed spawn
  // does not leak it.
  auto child = Spawn(options);
  ::close(null_fd);
  if (!child) return std::unexpected(child.error());
  // Reaped in the background, so no opener is left as a zombie.
  std::thread([child = *child] { child->Wait(); }).detach();
  return {};
}

}  // namespace velmo::platform
