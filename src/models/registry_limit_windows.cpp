// Windows has no fork: the registry is parsed in the program itself, with the
// checks of the text as the only guard against yaml-cpp's loops.
#include "models/registry_internal.h"

namespace korvanta::models {

core::Result<Registry> parseWithin(std::string_view text, std::chrono::milliseconds) {
  return parseRegistryYAML(text);
}

}  // namespace korvanta::models
