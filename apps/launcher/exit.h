// The one way out of the launcher once it runs: the session footer, the lock's release, then
// the end of the process. It may be called from any task; the first caller ends the process
// and any later one waits for that.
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

// "\n  [!] message\n\n" in bold red on standard error, the pause of an interactive console,
// then doExit(1).
[[noreturn]] void fatalMessage(const std::string& message);
template <class... Args>
[[noreturn]] void fatalError(fmt::format_string<Args...> format, Args&&... args) {
  fatalMessage(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velmo::launcher
