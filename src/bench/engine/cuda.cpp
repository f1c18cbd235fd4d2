/*
 * Looks for a CUDA toolkit through the environment and the file system, keeping no result between
 * calls. The main search returns its first match, while the fallback accepts any existing folder
 * from a short list without looking inside.
 */
#include "bench/engine/cuda.h"

#include <filesystem>

#include "core/env.h"
#include "core/files.h"

namespace korvanta::bench {

namespace fs = std::filesystem;

std::optional<std::string> DetectCUDAHome() {
  for (const char* name : {"CUDA_HOME", "CUDA_PATH"}) {
    if (auto v = core::lookupEnv(name); v && core::isDirectory(*v)) return *v;
  }
  if (std::string nvcc = core::lookPath("nvcc"); !nvcc.empty()) {
    // Two levels up from the binary: /opt/cuda/bin/nvcc gives /opt/cuda.
    std::string home = fs::path(nvcc).parent_path().parent_path().string();
    if (core::isDirectory(home)) return home;
  }
  for (const char* dir :
       {"/usr/local/cuda", "/usr/local/cuda-12.8", "/usr/local/cuda-12.6", "/usr/local/cuda-12.4",
        "/usr/local/cuda-12.3", "/usr/local/cuda-12.2", "/usr/local/cuda-12.1",
        "/usr/local/cuda-12.0", "/usr/local/cuda-12", "/usr/local/cuda-11.8",
        "/usr/local/cuda-11.7", "/usr/local/cuda-11.6", "/usr/local/cuda-11.5",
        "/usr/local/cuda-11", "/usr/lib/nvidia-cuda-toolkit", "/opt/cuda"}) {
    if (!core::isDirectory(dir)) continue;
    // An empty or leftover folder is passed over; the compiler or the main header has to be there.
    if (core::isFile(std::string(dir) + "/bin/nvcc") ||
        core::isFile(std::string(dir) + "/include/cuda.h")) {
      return std::string(dir);
    }
  }
  return std::nullopt;
}

std::optional<std::string> findFallbackCUDADir() {
  for (const char* dir : {"/usr/local/cuda", "/usr/local/cuda-12", "/usr/local/cuda-11",
                          "/usr/lib/nvidia-cuda-toolkit", "/usr"}) {
    if (core::isDirectory(dir)) return std::string(dir);
  }
  return std::nullopt;
}

}  // namespace korvanta::bench
