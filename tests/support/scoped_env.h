// Sets or clears environment variables and puts every touched one back as it was.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace velmo::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    unsetenv(name.c_str());
  }
  // Set, or Unset for a null value: for tables where "not set at all" is one of the cases.
  void SetOrUnset(const std::string& name, const char* value) {
    if (value) {
      Set(name, value);
    } else {
      Unset(name);
    }
  }
  // For variables a test expects someone else (a loader) to set.
  void Remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velmo::testing
