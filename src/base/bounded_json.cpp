/*
 * Builds the tree into a local root, which is discarded when the parse fails.
 */
#include "base/bounded_json.h"

namespace velmo::base {

std::optional<nlohmann::json> ParseBoundedJson(std::string_view text) {
  nlohmann::json root;
  BoundedJsonBuilder builder(root);
  if (!ParseBoundedJson(text, builder)) return std::nullopt;
  return root;
}

}  // namespace velmo::base
