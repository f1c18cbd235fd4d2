// The model registry file (models.yaml), which users edit by hand and a hub
// refresh rewrites.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)korvanta::models::LoadRegistry(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
