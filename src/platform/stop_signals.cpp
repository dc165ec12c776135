/*
 * Turns SIGINT and SIGTERM into calls on an ordinary thread: the handler writes the signal number
 * into a pipe, and a detached thread reads it and calls deliver, free of the limits on signal
 * handlers.
 */
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

namespace velmo::platform {

namespace {

int g_pipe[2] = {-1, -1};  // written once before the handlers are installed

// Only async-signal-safe work here: one byte into the pipe.
void onSignal(int signo) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void notifyStopSignals(std::function<void(int)> deliver) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Without a pipe no handler is installed, so both signals keep their effect.
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    std::thread([deliver = std::move(deliver)] {
      for (;;) {
        unsigned char byte = 0;
        auto n = ::read(g_pipe[0], &byte, 1);
        if (n == 1) {
          deliver(byte);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          return;
        }
      }
    }).detach();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Lets many interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  });
}

std::string signalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(signo);
  }
}

}  // namespace velmo::platform
