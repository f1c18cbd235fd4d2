// The virtual environments the program creates and manages below the user's
// home folder: one for the model download tools and llama.cpp, and one per
// Python engine and kind of host. The engine lookup, the environment check, the
// repairs, the SGLang build on macOS and the connector's model service all ask
// here, so that each folder is named once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hardware/host.h"

namespace korvanta::bench {

enum class ManagedVenv {
  ModelTools,  // the hub download tools; llama.cpp's releases and server link
  VLLM,
  VLLMCPU,
  VLLMMetal,  // also where SGLang is built from source on macOS
  SGLang,
  SGLangCPU,
  SGLangMetal,
};

// home/.venv-model-tools, home/.venv-vllm[-cpu|-metal], home/.venv-sglang[-cpu|-metal].
std::string managedVenvDir(std::string_view home, ManagedVenv venv);

// The environment an engine type is given on this host: llama.cpp's (any
// spelling) is the tools' one; SGLang ("sglang", "sg-lang", any case) has its
// own and every other word gets vLLM's, ending "-metal" on macOS and "-cpu" on
// Linux without GPUs.
ManagedVenv managedVenvFor(std::string_view engineType, const hardware::Host& host);

// Every environment the repairs may have given the engine type on a host of this
// operating system, the GPU host's first: the engine lookup, which does not scan
// the host, tries each. managedVenvFor is always one of them.
std::vector<ManagedVenv> managedVenvsFor(std::string_view engineType, std::string_view os);

// The folder of managedVenvFor(engineType, host).
std::string managedVenvDir(std::string_view home, std::string_view engineType,
                           const hardware::Host& host);

}  // namespace korvanta::bench
