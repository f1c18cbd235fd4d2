#include "bench/engine/managed_venv.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvanta::bench
