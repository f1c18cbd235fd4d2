// Where the CUDA toolkit is, for the environment of engine servers.
#pragma once

#include <optional>
#include <string>

namespace korvanta::bench {

// CUDA_HOME, CUDA_PATH, nvcc's installation, then the usual install folders.
std::optional<std::string> DetectCUDAHome();
// A folder to point CUDA_HOME at when no toolkit was found.
std::optional<std::string> findFallbackCUDADir();

}  // namespace korvanta::bench
