// Error values passed up instead of exceptions: a message, optionally wrapped with context
// ("invalid MCP_SERVER_PORT: <cause>"). Cheap to copy; no ownership of anything else.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmo::base {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  // "context: message", the way every layer adds what it was doing.
  [[nodiscard]] Error Wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + message);
  }
  [[nodiscard]] const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that gives nothing back but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace velmo::base
