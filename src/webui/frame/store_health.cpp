#include "webui/frame/store_health.h"

#include <algorithm>
#include <chrono>

#include "base/context.h"
#include "webui/frame/structured.h"

namespace velmo::webui {

std::string storeFailure(const velmo::v1::ToolResponse& health) {
  if (!health.has_structured()) return {};
  const auto* store = objectField(health.structured(), "store");
  if (store == nullptr || stringField(*store, "status").value_or("") != "failed") return {};
  std::string error = stringField(*store, "error").value_or("");
  return error.empty() ? "the knowledge base failed its integrity check" : error;
}

BackendPort backendPort(const velmo::v1::ToolResponse& health) {
  BackendPort out;
  const auto* front = health.has_structured() ? objectField(health.structured(), "front") : nullptr;
  if (front == nullptr) return out;
  const auto port = intField(*front, "port");
  if (!port) return out;
  out.known = true;
  out.port = static_cast<int>(*port);
  out.served = boolField(*front, "served").value_or(true);
  out.heldByUid = intField(*front, "held_by_uid");
  if (const auto* refused = objectField(*front, "refused")) {
    for (const auto& [uid, count] : refused->fields()) {
      if (count.has_number_value()) out.refused.emplace_back(uid, toInt64(count.number_value()));
    }
    // A map's order is none: "unknown" last, uids by number.
    std::sort(out.refused.begin(), out.refused.end(), [](const auto& a, const auto& b) {
      const bool ua = a.first == "unknown", ub = b.first == "unknown";
      if (ua != ub) return ub;
      return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
  }
  return out;
}

BackendHealth askBackendHealth(pythonclient::Client& client) {
  auto scope = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  auto health = client.HealthCheck(scope, {});
  scope->Cancel();
  BackendHealth out;
  if (health) {
    out.storeFailure = storeFailure(*health);
    out.port = backendPort(*health);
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
