/*
 * Records a variable's current value before each change and puts the recorded values back on
 * destruction. The environment belongs to the whole process, so other threads see the changes too.
 */
#include "support/env_guard.h"

#include <cstdlib>
#include <ranges>

namespace korvanta::testing {

EnvGuard::EnvGuard(const std::string& name, std::optional<std::string> value) {
  if (value) {
    set(name, *value);
  } else {
    unset(name);
  }
}

EnvGuard::~EnvGuard() {
  // Reverse order, so a variable changed twice ends at its first saved value.
  for (auto& [name, value] : std::views::reverse(saved_)) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void EnvGuard::remember(const std::string& name) {
  // The value is copied because the following change may invalidate getenv's pointer. Null is kept
  // as nullopt, which differs from a variable set to empty text.
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

EnvGuard& EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

EnvGuard& EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

}  // namespace korvanta::testing
