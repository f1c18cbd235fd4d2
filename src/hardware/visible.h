// How many GPUs CUDA_VISIBLE_DEVICES exposes to the engines we start.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace korvanta::hardware {

// Until the remaining callers take a Settings value: CUDA_VISIBLE_DEVICES of the
// environment's settings.
core::Result<int> VisibleGPUCount(int physical);
// The decision for a given value (nullopt = unset): Settings::cudaVisibleDevices.
core::Result<int> VisibleGPUCount(int physical, const std::optional<std::string>& value);

}  // namespace korvanta::hardware
