// Answers of the results service's community list: any JSON, any depth, any
// numbers; whatever is kept must be an owner/name id with believable numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "core/json_bounds.h"
#include "models/hub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanta;
  const std::string body(reinterpret_cast<const char*>(data), size);
  (void)core::jsonDepthWithin(body);
  std::ostringstream warnings;
  auto list = models::decodeCommunityModels(body, &warnings);
  if (!list) return 0;
  for (const auto& m : *list) {
    if (!models::validRepositoryID(m.ID)) __builtin_trap();
    if (!std::isfinite(m.ParamsB) || m.ParamsB < 0 || m.ContextLen < 0) __builtin_trap();
    for (unsigned char c : m.Name) {
      if (c < 0x20 || c == 0x7f) __builtin_trap();
    }
  }
  return 0;
}
