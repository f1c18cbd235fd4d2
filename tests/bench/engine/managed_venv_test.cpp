/*
 * Tests which virtual environment directory is chosen for an engine on a given host, and that the
 * list of places to look in contains that choice. The first test fixes the directory names, and
 * the second compares the two functions over combinations of system, GPU count and engine.
 */
#include "bench/engine/managed_venv.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvanta::bench {
namespace {

hardware::Host host(std::string os, int gpus) {
  hardware::Host h;
  h.OS = std::move(os);
  h.GPUCount = gpus;
  return h;
}

TEST(ManagedVenv, ManagedVenvDirNamesFollowEngineAndHost) {
  auto linuxGPU = host("linux", 1);
  auto linuxCPU = host("linux", 0);
  auto mac = host("darwin", 0);
  // On Linux the GPU count separates the plain name from the -cpu one, while macOS gives -metal.
  // Both spellings of llama.cpp share one directory whatever the host, and Windows without GPUs
  // keeps the plain vLLM name.
  struct Case {
    std::string engine;
    hardware::Host host;
    std::string want;
  } cases[] = {
      {"vllm", linuxGPU, "/h/.venv-vllm"},          {"vllm", linuxCPU, "/h/.venv-vllm-cpu"},
      {"VLLM", mac, "/h/.venv-vllm-metal"},         {"sglang", linuxGPU, "/h/.venv-sglang"},
      {"sg-lang", linuxCPU, "/h/.venv-sglang-cpu"}, {"llama.cpp", linuxCPU, "/h/.venv-model-tools"},
      {"ollama", linuxGPU, "/h/.venv-vllm"},        {"sglang", mac, "/h/.venv-sglang-metal"},
      {"llamacpp", mac, "/h/.venv-model-tools"},    {"vllm", host("windows", 0), "/h/.venv-vllm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.want);
    EXPECT_EQ(managedVenvDir("/h", c.engine, c.host), c.want);
  }
}

TEST(ManagedVenv, TheLookupsPlacesHoldEveryPlaceTheRepairChooses) {
  for (std::string os : {"linux", "darwin", "windows"}) {
    for (int gpus : {0, 1}) {
      for (std::string engine : {"vllm", "sglang", "llama.cpp", "ollama"}) {
        SCOPED_TRACE(os + " " + std::to_string(gpus) + " " + engine);
        // The lookup is given only the system, not the GPU count, so its list has to cover both
        // counts.
        const auto places = managedVenvsFor(engine, os);
        EXPECT_NE(std::find(places.begin(), places.end(), managedVenvFor(engine, host(os, gpus))),
                  places.end());
      }
    }
  }
  EXPECT_EQ(managedVenvsFor("vllm", "linux"),
            (std::vector<ManagedVenv>{ManagedVenv::VLLM, ManagedVenv::VLLMCPU}));
}

}  // namespace
}  // namespace korvanta::bench
