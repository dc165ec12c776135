/*
 * Hides the value of an environment entry when its name contains one of a few telling words.
 */
#include "secret_mask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace velmo::launcher {

std::string maskSecretEntry(const std::string& entry) {
  const size_t equals = entry.find('=');
  // "NAME=" stays as it is, so the log still shows that the value is empty.
  if (equals == std::string::npos || equals + 1 == entry.size()) return entry;
  std::string name = entry.substr(0, equals);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  constexpr std::array<std::string_view, 4> kSecretWords = {"KEY", "TOKEN", "SECRET", "PASSWORD"};
  for (std::string_view word : kSecretWords) {
    // Matches anywhere in the name: "api_key=abc" becomes "api_key=****", and "MONKEY=1" is masked
    // too.
    if (name.find(word) != std::string::npos) return entry.substr(0, equals + 1) + "****";
  }
  return entry;
}

}  // namespace velmo::launcher
