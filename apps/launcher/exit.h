// The one way out of the launcher once it runs: on a failure the launcher page's final "error"
// state (held until the page has seen it), the session footer, the lock's release, then the
// end of the process. It may be called from any task; the first caller ends the process and any
// later one waits for that.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>

namespace velmo::launcher {

// Registered once the lock is taken; run by doExit.
void registerLockRelease(std::function<void()> release);

[[noreturn]] void doExit(int code);
// Makes this task the one that ends the process: a doExit of any other task blocks from now on.
void claimExit();

// The page's phase becomes the message's first line with the state "error"; then
// "\n  [!] message\n\n" in bold red on standard error, the pause of an interactive console,
// and doExit(1).
[[noreturn]] void fatalMessage(const std::string& message);
template <class... Args>
[[noreturn]] void fatalError(fmt::format_string<Args...> format, Args&&... args) {
  fatalMessage(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velmo::launcher
