// Interrupt and terminate as values: once registered, the two signals no longer end the process
// but are handed, one at a time and in a task of their own, to `deliver`. Before registration
// they keep their default effect.
#pragma once

#include <functional>
#include <string>

namespace velmo::platform {

// Registers once per process; later calls do nothing.
void notifyStopSignals(std::function<void(int signo)> deliver);

// "interrupt", "terminated", else "signal N".
std::string signalName(int signo);

}  // namespace velmo::platform
