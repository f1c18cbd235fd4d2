// How much disk a benchmarked model occupies, or an estimate from its size and
// quantization when its files cannot be found.
#pragma once

#include <cstdint>
#include <string>

#include "bench/input/input.h"
#include "core/error.h"

namespace korvanta::bench {

struct ModelSize {
  int64_t Bytes = 0;
  bool Estimated = false;

  bool operator==(const ModelSize&) const = default;
};

// The first model location of the input that occupies any bytes; otherwise
// ParamsB times the quantization's bytes per billion parameters, marked as an
// estimate (0, not estimated, when the parameter count is unknown).
ModelSize modelSizeForInput(const Input& in);

// Bytes of a file, or of every regular file below a directory (symbolic links
// followed, each underlying file counted once). Fails only when path itself
// cannot be examined.
core::Result<int64_t> modelDiskSize(const std::string& path);

}  // namespace korvanta::bench
