/*
 * Makes one HealthCheck call and sorts the outcome into a store failure, a backend that did not
 * answer in time, or neither; askStoreFailure keeps just the first of these.
 */
#include "webui/frame/store_health.h"

#include <chrono>

#include "base/context.h"
#include "webui/frame/structured.h"

namespace velmo::webui {

std::string storeFailure(const velmo::v1::ToolResponse& health) {
  if (!health.has_structured()) return {};
  const auto* store = objectField(health.structured(), "store");
  // The status must be exactly "failed"; a reply without a store object or without a status counts
  // as no failure.
  if (store == nullptr || stringField(*store, "status").value_or("") != "failed") return {};
  std::string error = stringField(*store, "error").value_or("");
  return error.empty() ? "the knowledge base failed its integrity check" : error;
}

BackendHealth askBackendHealth(pythonclient::Client& client) {
  auto scope = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  auto health = client.HealthCheck(scope, {});
  scope->Cancel();
  BackendHealth out;
  if (health) {
    // Read first, because the next line moves the reply away.
    out.storeFailure = storeFailure(*health);
    out.reply = std::move(*health);
  } else if (health.error().error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    out.notResponding = true;
    out.detail = pythonclient::StatusText(health.error());
  }
  return out;
}

std::string askStoreFailure(pythonclient::Client& client) {
  return askBackendHealth(client).storeFailure;
}

}  // namespace velmo::webui
