#include "cli/first_value.h"

#include "core/env.h"
#include "core/strings.h"

namespace korvanta::cli {

std::string getEnvWithFallback(std::string_view primary, std::string_view fallback) {
  if (auto v = core::trim(core::getEnv(primary)); !v.empty()) return v;
  if (!fallback.empty()) return core::trim(core::getEnv(fallback));
  return "";
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (auto t = core::trim(v); !t.empty()) return t;
  }
  return "";
}

}  // namespace korvanta::cli
