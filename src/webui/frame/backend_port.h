// The backend's TCP port as the backend reports it in the "front" member of its HealthCheck
// reply: whether it serves it, who holds it otherwise, and how many connections of other users
// it refused, per uid ("unknown": the caller had gone before it could be told).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmo::webui {

struct BackendPort {
  bool known = false;  // the reply said
  int port = 0;
  bool served = true;
  std::optional<int64_t> heldByUid;
  std::vector<std::pair<std::string, int64_t>> refused;  // uids by number, "unknown" last
};

}  // namespace velmo::webui
