// The model registry file (models.yaml), which users edit by hand and a hub
// refresh rewrites. yaml-cpp loops forever on some inputs; the reading in a
// child with a time limit must always come back (a short limit here, so that
// replaying such inputs stays quick).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/registry_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)korvanta::models::decodeRegistry(
      std::string_view(reinterpret_cast<const char*>(data), size), std::chrono::seconds(2));
  return 0;
}
