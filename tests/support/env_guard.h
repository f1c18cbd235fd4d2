// Sets or unsets environment variables for one test and restores the previous
// values (or absence) when it goes out of scope.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  // Shorthand for EnvGuard().set(name, value), or unset when value is nullopt.
  EnvGuard(const std::string& name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  EnvGuard& set(const std::string& name, const std::string& value);
  EnvGuard& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace korvanta::testing
