// Tuning profiles: the short list of server configurations a benchmark tries for
// an engine, each sized from the model's context length, the host's free GPU
// memory and the GPU type. The fastest profile wins.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/engine/launch_args.h"
#include "bench/input/input.h"
#include "fit/fit.h"
#include "hardware/host.h"
#include "models/model.h"

namespace korvanta::bench {

// One server configuration: arguments appended to the engine's base command line.
struct serverConfig {
  std::string Name;  // shown to the user and stored as the trial's profile
  std::vector<std::string> Args;
  int MaxConcurrency = 0;  // the engine's own request limit; 0 when none
  // 0 when the profile does not fix them.
  int GPUCount = 0;
  int TensorParallelSize = 0;
  int PipelineParallelSize = 0;

  bool operator==(const serverConfig&) const = default;
};

// The fit estimator's answers the profile builders rest on; tests replace them.
struct FitEstimator {
  // Estimate for a quantization on GPU memory only, without configuration file or
  // KV-cache data type.
  std::function<fit::Result(std::string_view quantization, const models::Model&,
                            const hardware::Host&)>
      estimate;
  // Longest context that fits GPU memory at a 0.9 memory fraction, no KV type.
  std::function<int(std::string_view quantization, std::string_view configPath,
                    const models::Model&, const hardware::Host&)>
      memoryFitContext;
  // The model's own maximum context.
  std::function<int(std::string_view configPath, const models::Model&)> modelMaxContext;
};
const FitEstimator& defaultFitEstimator();

serverConfig vllmConfig(std::string name, std::string_view fraction, int context, int sequences,
                        int batchCap, std::string_view kvCacheType);
serverConfig sglangConfig(std::string name, std::string_view fraction, int context, int sequences,
                          int chunkSize, std::string_view kvCacheType);
serverConfig llamaCppConfig(std::string name, int context, int parallel, int batch, int microBatch);

// Profiles in the order they are tried: M is the model's maximum context, F the
// context that fits memory, S the recommended sequence count.
std::vector<serverConfig> vllmTuningConfigs(int M, int F, int S, bool fp8KVCache);
std::vector<serverConfig> sglangTuningConfigs(int M, int F, int S, bool fp8KVCache);
std::vector<serverConfig> llamaCppTuningConfigs(int M, int F, int S);

inline constexpr std::string_view kQuickTestProfileName = "Default Settings (Quick Test Mode)";
// One request at a time with the engine's defaults; Ollama gets no arguments.
serverConfig quickTestConfig(std::string_view engineName, int modelMaxContext);

// How many sequences an engine may run at once on the host the engine will use.
int recommendedMaxSequences(const Input& in, const ArgsEnv& env = defaultArgsEnv(),
                            const FitEstimator& fit = defaultFitEstimator());
int recommendedMaxSequencesForHost(const Input& in, const hardware::Host& host,
                                   const FitEstimator& fit = defaultFitEstimator());

// GPU families with FP8 KV-cache support.
bool supportsFP8KVCache(const Input& in);
// Consumer cards, whose slow interconnect favours pipeline over tensor parallelism.
bool prefersPipelineParallel(const hardware::Host& host);

// The input's host with n GPUs of the same per-GPU memory.
hardware::Host hostWithGPUs(const hardware::Host& host, int n);

// The profiles for an engine (lower-cased name) and model configuration path.
std::vector<serverConfig> buildTuningConfigs(std::string_view engine, std::string_view configPath,
                                             const Input& in, const ArgsEnv& env = defaultArgsEnv(),
                                             const FitEstimator& fit = defaultFitEstimator());

}  // namespace korvanta::bench
