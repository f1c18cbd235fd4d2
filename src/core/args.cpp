/*
 * Finds a flag's value by exact match, stopping one short of the list's end.
 */
#include "core/args.h"

namespace korvanta::core {

std::optional<std::string> flagValue(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return std::nullopt;
}

}  // namespace korvanta::core
