// Command lines the benchmark runs: engine servers (vLLM, SGLang, llama.cpp,
// Ollama), engine installs and model downloads, plus the decisions they rest on
// (tensor-parallel size, GPU memory fraction, model location and name).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/files/quantization.h"
#include "bench/input/input.h"
#include "core/env.h"
#include "core/error.h"
#include "hardware/host.h"
#include "settings/settings.h"

namespace korvanta::bench {

// The outside world the argument builders consult; tests replace every member.
struct ArgsEnv {
  // A fresh scan of the machine, for counting the GPUs an engine will see.
  hardware::HostScanFunc scanHost;
  // GPUs CUDA_VISIBLE_DEVICES exposes out of a physical count.
  std::function<core::Result<int>(int physical)> visibleGPUCount;
  // The application's model storage directory (used when the input names none).
  std::function<core::Result<std::string>()> modelStorageDir;
};
// Production wiring: the host scan, and the visible GPUs and application
// directory of the settings.
ArgsEnv argsEnvFor(const settings::Settings& s);
// argsEnvFor the build's default settings: the default of the builders below.
// The benchmark passes argsEnvFor its own settings.
const ArgsEnv& defaultArgsEnv();

struct ListenAddress {
  std::string host;
  std::string port;
};
// "host:port"; without a ":" the host is 127.0.0.1 and the port 8000.
ListenAddress splitListenAddress(std::string_view listen);

// RequestModel, else the Ollama name for Ollama, else the first non-blank of
// HFRepo, ModelScopeID, ID.
std::string requestModelName(const Input& in);
// LocalModelPath, else ModelCacheDir, else HFRepo.
std::string modelLocation(const Input& in);

// The share of GPU memory handed to the engine at a tensor-parallel size.
std::string gpuMemoryFraction(int tensorParallel);
// User-supplied memory fractions above the cap for the tensor-parallel size are
// lowered to it.
std::vector<std::string> adjustGPUArgs(const std::vector<std::string>& args, int tensorParallel);

// The model's config.json, "" when none is found.
std::string findModelConfigPath(const Input& in, const ArgsEnv& env = defaultArgsEnv());
// Sizes a tensor-parallel degree must divide (heads, vocabulary, quantized
// block counts); empty when the configuration cannot be read.
std::vector<long long> inspectModelConfigParallelDimensions(const Input& in,
                                                            const ArgsEnv& env = defaultArgsEnv());
// The largest usable tensor-parallel size not above gpuCount.
int calculateEffectiveTP(int gpuCount, const Input& in, const ArgsEnv& env = defaultArgsEnv());
// The input's host restricted to the GPUs the engine will use.
hardware::Host contextCalculationHost(const Input& in, const ArgsEnv& env = defaultArgsEnv());

// vLLM for the worker-network model service.
std::vector<std::string> BuildVLLMServeArgsForInput(std::string_view listen, const Input& in,
                                                    const ArgsEnv& env = defaultArgsEnv());
// vLLM and SGLang for one tuning profile with its extra arguments.
std::vector<std::string> buildVLLMServeArgsWithCustom(std::string_view listen,
                                                      const std::vector<std::string>& extra,
                                                      const Input& in,
                                                      const ArgsEnv& env = defaultArgsEnv());
std::vector<std::string> buildSGLangServeArgsWithCustom(std::string_view listen,
                                                        const std::vector<std::string>& extra,
                                                        const Input& in,
                                                        const ArgsEnv& env = defaultArgsEnv());

inline constexpr std::string_view kLlamaServerExecutable = "llama-server";
// Arguments of llama-server (program not included).
std::vector<std::string> buildLlamaCppServeArgs(std::string_view listen,
                                                const std::vector<std::string>& extra,
                                                const Input& in);
// The GGUF file llama-server loads, or the model location when none is found.
std::string llamaCppModelFile(const Input& in);

// How the installed llama-server takes flash attention: builds since the
// on|off|auto form take "--flash-attn VALUE"; older ones (b4748 among them)
// have a bare switch and refuse "--flash-attn on" with "invalid argument: on".
enum class FlashAttnForm { Value, Switch };
// The form its --help text shows. Help that does not show the option as a bare
// switch (no help at all, or a form not known here) keeps the value form.
FlashAttnForm flashAttnFormFromHelp(std::string_view help);
// llama-server arguments for a build of that form: for a switch build "--flash-attn
// on" becomes "-fa", and "off" or "auto" are dropped (such builds leave it off).
std::vector<std::string> llamaCppArgsForBuild(std::vector<std::string> args, FlashAttnForm form);

// args with the values of "--host" and "--port" set to those of listen
// ("host:port"): a restart that had to move to another port.
std::vector<std::string> withListenAddress(std::vector<std::string> args, std::string_view listen);

// Ollama is reached through its own local service.
inline constexpr std::string_view kOllamaAddress = "127.0.0.1:11434";
inline constexpr std::string_view kOllamaEndpoint = "http://127.0.0.1:11434/v1";
// `ollama` arguments that load the model once before measuring.
std::vector<std::string> buildOllamaRunArgs(const Input& in);

// Upgrades or installs the engine, preferring the engine's own environment;
// empty when nothing on this machine can install it.
std::vector<std::string> BuildVLLMInstallCommand(const core::LookPathFunc& lookPath = {});
std::vector<std::string> BuildSGLangInstallCommand(const core::LookPathFunc& lookPath = {});

// The download command for the input's model, engine and source.
core::Result<std::vector<std::string>> BuildModelPullCommand(const Input& in);

}  // namespace korvanta::bench
