// How many GPUs CUDA_VISIBLE_DEVICES exposes to the engines we start.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace korvanta::hardware {

// How many of the physical GPUs a CUDA_VISIBLE_DEVICES value (the settings'
// cudaVisibleDevices; nullopt = unset) exposes.
core::Result<int> VisibleGPUCount(int physical, const std::optional<std::string>& value);

}  // namespace korvanta::hardware
