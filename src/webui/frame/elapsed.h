// How long a console handler or its background task has run since its start (a steady clock
// reading): for its metrics record and the "duration_ms" field of its log line.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmo::webui {

inline std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

inline int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(since(start)).count();
}

}  // namespace velmo::webui
