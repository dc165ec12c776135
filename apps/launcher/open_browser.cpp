#include "open_browser.h"

#include <mutex>

#include "launcher_log.h"
#include "platform/browser.h"
#include "server_config.h"

namespace velmo::launcher {

void openBrowser(const std::string& url) {
  base::Status opened;
  {
    // The opener gets a copy of our environment.
    std::lock_guard lock(environmentLock());
    opened = platform::OpenBrowser(url);
  }
  if (!opened)
    logf("Could not open the browser ({}); open {} in your browser", opened.error().what(), url);
}

}  // namespace velmo::launcher
