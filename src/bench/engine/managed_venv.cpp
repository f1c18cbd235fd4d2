/*
 * Turns an engine word and a host into the folder of the Python environment used for them.
 * managedVenvFor makes the decision and folderName supplies the name; the other functions are
 * built on those two, so a new environment or rule has to be added there. Nothing here touches the
 * disk, so a returned path need not exist.
 */
#include "bench/engine/managed_venv.h"

#include <algorithm>
#include <filesystem>

#include "domain/engine.h"

namespace korvanta::bench {

namespace {

std::string_view folderName(ManagedVenv venv) {
  switch (venv) {
    case ManagedVenv::ModelTools:
      return ".venv-model-tools";
    case ManagedVenv::VLLM:
      return ".venv-vllm";
    case ManagedVenv::VLLMCPU:
      return ".venv-vllm-cpu";
    case ManagedVenv::VLLMMetal:
      return ".venv-vllm-metal";
    case ManagedVenv::SGLang:
      return ".venv-sglang";
    case ManagedVenv::SGLangCPU:
      return ".venv-sglang-cpu";
    case ManagedVenv::SGLangMetal:
      return ".venv-sglang-metal";
  }
  // Reached only by a value outside the enumerators.
  return ".venv-vllm";
}

}  // namespace

std::string managedVenvDir(std::string_view home, ManagedVenv venv) {
  return (std::filesystem::path(home) / folderName(venv)).string();
}

ManagedVenv managedVenvFor(std::string_view engineType, const hardware::Host& host) {
  const auto engine = domain::parseEngineKind(engineType);
  // Decided before the host is looked at, so llama.cpp shares one folder on every system.
  if (engine == domain::EngineKind::LlamaCpp) return ManagedVenv::ModelTools;
  const bool sglang = engine == domain::EngineKind::SGLang;
  if (host.OS == "darwin") return sglang ? ManagedVenv::SGLangMetal : ManagedVenv::VLLMMetal;
  // The GPU count matters on Linux alone; macOS has returned already, and other systems get the
  // plain folder even with no GPU.
  if (host.OS == "linux" && host.GPUCount == 0) {
    return sglang ? ManagedVenv::SGLangCPU : ManagedVenv::VLLMCPU;
  }
  return sglang ? ManagedVenv::SGLang : ManagedVenv::VLLM;
}

std::vector<ManagedVenv> managedVenvsFor(std::string_view engineType, std::string_view os) {
  // The hosts managedVenvFor tells apart on this system: with and without GPUs.
  std::vector<ManagedVenv> out;
  // The GPU host goes first to fix the order of the result: "vllm" on "linux" gives VLLM, then
  // VLLMCPU. On "darwin" both rounds give VLLMMetal, which is kept once.
  for (int gpus : {1, 0}) {
    hardware::Host host;
    host.OS = std::string(os);
    host.GPUCount = gpus;
    const ManagedVenv venv = managedVenvFor(engineType, host);
    if (std::find(out.begin(), out.end(), venv) == out.end()) out.push_back(venv);
  }
  return out;
}

std::string managedVenvDir(std::string_view home, std::string_view engineType,
                           const hardware::Host& host) {
  return managedVenvDir(home, managedVenvFor(engineType, host));
}

}  // namespace korvanta::bench
