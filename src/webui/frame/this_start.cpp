/*
 * Draws the random value on the first call and keeps it.
 */
#include "webui/frame/this_start.h"

#include "base/random.h"

namespace velmo::webui {

const std::string& ThisStart() {
  static const std::string value = base::RandomHex(16);
  return value;
}

}  // namespace velmo::webui
