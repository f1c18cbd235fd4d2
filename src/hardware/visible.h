// How many GPUs CUDA_VISIBLE_DEVICES exposes to the engines we start.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace korvanta::hardware {

// Reads CUDA_VISIBLE_DEVICES from the environment.
core::Result<int> VisibleGPUCount(int physical);
// The same decision for a given value (nullopt = unset).
core::Result<int> VisibleGPUCount(int physical, const std::optional<std::string>& value);

}  // namespace korvanta::hardware
