/*
 * Decides whether a failed call can be sent again, and builds and later recognises the status for
 * one that can't. FindStoreChange matches kStoreChanges by exact name, so a changing method left
 * out of that table would be repeated.
 */
#include "pythonclient/repeat_rule.h"

#include <fmt/format.h>

namespace velmo::pythonclient {

namespace {
// OutcomeUnknown puts this first in its message and IsOutcomeUnknown tests for it there, so
// nothing may come before it.
constexpr std::string_view kOutcomeUnknown = "outcome unknown: ";
}  // namespace

const StoreChange* FindStoreChange(std::string_view method) {
  for (const auto& change : kStoreChanges) {
    if (change.method == method) return &change;
  }
  return nullptr;
}

bool MayRepeat(std::string_view method, AttemptEnd end) {
  return end == AttemptEnd::NotSent || FindStoreChange(method) == nullptr;
}

grpc::Status OutcomeUnknown(const StoreChange& change, const grpc::Status& lost) {
  return grpc::Status(
      grpc::UNKNOWN,
      fmt::format("{}the connection to the backend failed after {} was sent ({}), so it may or "
                  "may not have been carried out; it was not sent again. Check {} before trying "
                  "again",
                  kOutcomeUnknown, change.method, lost.error_message(), change.whereToLook));
}

bool IsOutcomeUnknown(const grpc::Status& status) {
  return status.error_code() == grpc::UNKNOWN &&
         status.error_message().starts_with(kOutcomeUnknown);
}

}  // namespace velmo::pythonclient
