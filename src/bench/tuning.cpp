/*
 * Turns a model, a host and an engine name into the launch settings a benchmark tries.
 * buildTuningConfigs first derives three numbers, the model's maximum context M, the context F
 * that fits memory and the sequence count S, and then hands them to the list builder of the chosen
 * engine. Each list builder calls its engine's single-profile function, which spells the numbers
 * as command-line flags. Estimates come in through a FitEstimator and no state changes between
 * calls, so the same inputs and estimator answers give the same fixed lists.
 */
#include "bench/tuning.h"

#include <algorithm>

#include "bench/parallel.h"
#include "core/strings.h"
#include "domain/engine.h"

namespace korvanta::bench {

namespace {

std::string num(int v) { return std::to_string(v); }

// GPU model and summary, as the GPU-family tests read them.
std::string gpuText(const hardware::Host& host) {
  // The space keeps the end of the model and the start of the summary from joining into a family
  // name neither contains. Because the text is lower-cased, the names it is matched against must
  // be lower case too.
  return core::toLower(host.GPUModel + " " + host.GPUModelSummary);
}

}  // namespace

// The static object is built on first use and lives until the program ends, so the reference can
// serve as a default argument and be kept by callers.
const FitEstimator& defaultFitEstimator() {
  static const FitEstimator est{
      .estimate =
          [](std::string_view quantization, const models::Model& model,
             const hardware::Host& host) {
            return fit::EstimateWithOptions(quantization, false, "", "", model, host);
          },
      .memoryFitContext =
          [](std::string_view quantization, std::string_view configPath, const models::Model& model,
             const hardware::Host& host) {
            return fit::CalculateMaxContextLenWithOptions(quantization, false, configPath, "",
                                                          fit::kDefaultUtilization, model, host);
          },
      .modelMaxContext =
          [](std::string_view configPath, const models::Model& model) {
            return fit::ModelMaxContextLen(configPath, model);
          },
  };
  return est;
}

serverConfig vllmConfig(std::string name, std::string_view fraction, int context, int sequences,
                        int batchCap, std::string_view kvCacheType) {
  serverConfig c;
  c.Name = std::move(name);
  c.MaxConcurrency = sequences;
  // The batch token limit follows the context but stays between 2048 and batchCap. With a cap of
  // 4096, a context of 1024 gives 2048, 3000 gives 3000 and 32768 gives 4096.
  c.Args = {"--gpu-memory-utilization", std::string(fraction),
            "--max-model-len",          num(context),
            "--max-num-seqs",           num(sequences),
            "--max-num-batched-tokens", num(std::max(2048, std::min(context, batchCap))),
            "--enable-chunked-prefill", "--enable-prefix-caching"};
  // An empty type leaves the flag out altogether, so the engine keeps its own default for the
  // cache.
  if (!kvCacheType.empty())
    c.Args.insert(c.Args.end(), {"--kv-cache-dtype", std::string(kvCacheType)});
  return c;
}

serverConfig sglangConfig(std::string name, std::string_view fraction, int context, int sequences,
                          int chunkSize, std::string_view kvCacheType) {
  serverConfig c;
  c.Name = std::move(name);
  c.MaxConcurrency = sequences;
  // Unlike the batch limit in vllmConfig, the chunk size goes in as given and is not fitted to the
  // context.
  c.Args = {
      "--mem-fraction-static",  std::string(fraction), "--context-length",       num(context),
      "--max-running-requests", num(sequences),        "--chunked-prefill-size", num(chunkSize)};
  if (!kvCacheType.empty())
    c.Args.insert(c.Args.end(), {"--kv-cache-dtype", std::string(kvCacheType)});
  return c;
}

serverConfig llamaCppConfig(std::string name, int context, int parallel, int batch,
                            int microBatch) {
  serverConfig c;
  c.Name = std::move(name);
  c.MaxConcurrency = parallel;
  c.Args = {"--ctx-size",
            num(context),
            "--parallel",
            num(parallel),
            "--batch-size",
            num(batch),
            "--ubatch-size",
            num(microBatch),
            "--cont-batching",
            "--flash-attn",
            "on",
            "--n-gpu-layers",
            "99"};
  return c;
}

// With M 32768, F 16384, S 1024 and FP8 support this yields five profiles, with 256, 512, 1024,
// 1024 and 256 sequences. With S 256, F equal to M and no FP8 support only the first two remain.
std::vector<serverConfig> vllmTuningConfigs(int M, int F, int S, bool fp8KVCache) {
  std::vector<serverConfig> out;
  out.push_back(vllmConfig("Safe Max Context", "0.90", M, std::min(S, 256), 4096, ""));
  out.push_back(vllmConfig("High Memory & Chunked Prefill", "0.95", M, std::min(S, 512), 8192, ""));
  if (fp8KVCache) out.push_back(vllmConfig("FP8 KV Cache Throughput", "0.95", M, S, 8192, "fp8"));
  // The test is strict, so S 512 does not qualify. Of the GPU tiers in
  // recommendedMaxSequencesForHost, only 1024 passes.
  if (S > 512) {
    out.push_back(vllmConfig("Aggressive Exclusive-GPU Throughput", "0.98", M, S, 16384,
                             fp8KVCache ? "fp8" : ""));
  }
  // When F equals M this profile would repeat the first one exactly and cost a second trial for
  // nothing.
  if (F < M) {
    out.push_back(vllmConfig("Memory-Fit Context Fallback", "0.90", F, std::min(S, 256), 4096, ""));
  }
  return out;
}

std::vector<serverConfig> sglangTuningConfigs(int M, int F, int S, bool fp8KVCache) {
  std::vector<serverConfig> out;
  out.push_back(sglangConfig("Safe Max Context", "0.90", M, std::min(S, 256), 2048, ""));
  out.push_back(
      sglangConfig("High Memory & Chunked Prefill", "0.95", M, std::min(S, 512), 4096, ""));
  if (fp8KVCache) {
    // SGLang gets the type as "fp8_e4m3", where the vLLM list passes "fp8"; the two spellings are
    // not interchangeable here.
    out.push_back(sglangConfig("FP8 KV Cache Throughput", "0.95", M, S, 4096, "fp8_e4m3"));
  }
  if (F < M) {
    out.push_back(
        sglangConfig("Memory-Fit Context Fallback", "0.90", F, std::min(S, 256), 2048, ""));
  }
  return out;
}

// S matters only below the caps of 4 and 8. With S 2, from a single CPU core, both main profiles
// run two requests and differ only in their batch sizes.
std::vector<serverConfig> llamaCppTuningConfigs(int M, int F, int S) {
  std::vector<serverConfig> out;
  out.push_back(llamaCppConfig("Safe Max Context", M, std::min(S, 4), 2048, 512));
  out.push_back(llamaCppConfig("Continuous-Batch Throughput", M, std::min(S, 8), 4096, 1024));
  if (F < M)
    out.push_back(llamaCppConfig("Memory-Fit Context Fallback", F, std::min(S, 4), 2048, 512));
  return out;
}

serverConfig quickTestConfig(std::string_view engineName, int modelMaxContext) {
  const std::string name(kQuickTestProfileName);
  // An unrecognised name yields an empty value that equals no engine kind, so it falls through to
  // the vLLM settings at the end.
  const auto engine = domain::parseEngineKind(engineName);
  if (engine == domain::EngineKind::LlamaCpp) {
    return llamaCppConfig(name, modelMaxContext, 1, 2048, 512);
  }
  if (engine == domain::EngineKind::SGLang) {
    return sglangConfig(name, "0.90", modelMaxContext, 1, 2048, "");
  }
  if (engine == domain::EngineKind::Ollama) {
    serverConfig c;
    c.Name = name;
    c.MaxConcurrency = 1;
    return c;
  }
  return vllmConfig(name, "0.90", modelMaxContext, 1, 4096, "");
}

int recommendedMaxSequences(const Input& in, const ArgsEnv& env, const FitEstimator& fit) {
  if (in.Host.GPUCount <= 0) {
    // Without a GPU the count comes from the processor: 8 cores give 16 sequences, 100 cores stop
    // at 128, and an unknown core count is taken as 4 and gives 8.
    const int cores = in.Host.CPUCores > 0 ? in.Host.CPUCores : 4;
    return std::clamp(2 * cores, 1, 128);
  }
  return recommendedMaxSequencesForHost(in, contextCalculationHost(in, env), fit);
}

int recommendedMaxSequencesForHost(const Input& in, const hardware::Host& host,
                                   const FitEstimator& fit) {
  const double freeGB = fit.estimate(in.Quantization, in.Model, host).FreeVRAMGB;
  // Small models leave room for many more sequences per GB of KV cache.
  if (in.Model.ParamsB > 0 && in.Model.ParamsB <= 3 && freeGB >= 6) return 1024;
  if (freeGB >= 12) return 1024;
  return freeGB >= 4 ? 512 : 256;
}

bool supportsFP8KVCache(const Input& in) {
  if (in.Host.GPUCount <= 0) return false;
  return core::containsAny(gpuText(in.Host), {"h100", "h200", "b100", "b200", "a100", "a10", "a30",
                                              "l4", "l40", "rtx 30", "rtx 40", "rtx 50", "mi300"});
}

bool prefersPipelineParallel(const hardware::Host& host) {
  return core::containsAny(gpuText(host), {"geforce", "rtx", "titan", "radeon", "arc"});
}

hardware::Host hostWithGPUs(const hardware::Host& host, int n) {
  hardware::Host h = host;
  double perGPU = host.VRAMGBPerGPU;
  // When the per-GPU figure is missing it is the total divided by the GPU count: 48 GB on 2 GPUs
  // gives 24, so n = 4 yields 96 in total. A host without GPUs gives 0 instead of a division by
  // zero.
  if (perGPU <= 0) perGPU = host.GPUCount > 0 ? host.TotalVRAMGB / host.GPUCount : 0;
  h.GPUCount = n;
  h.VRAMGBPerGPU = perGPU;
  h.TotalVRAMGB = perGPU * n;
  return h;
}

std::vector<serverConfig> buildTuningConfigs(std::string_view engine, std::string_view configPath,
                                             const Input& in, const ArgsEnv& env,
                                             const FitEstimator& fit) {
  const int M = fit.modelMaxContext(configPath, in.Model);
  // Memory is judged on the host as the engine will see it, not on the whole machine, while M
  // depends on the model alone.
  const int F =
      fit.memoryFitContext(in.Quantization, configPath, in.Model, contextCalculationHost(in, env));
  const int S = recommendedMaxSequences(in, env, fit);
  const auto kind = domain::parseEngineKind(engine);
  if (kind == domain::EngineKind::LlamaCpp) return llamaCppTuningConfigs(M, F, S);
  if (kind == domain::EngineKind::SGLang) {
    return sglangTuningConfigs(M, F, S, supportsFP8KVCache(in));
  }
  // Quick tests skip the adaptive profiles. An empty adaptive list is no error: the fixed vLLM
  // list below takes over, as it does for every engine kind not handled above.
  if (in.AdaptiveGPUCount && !in.QuickTest) {
    auto adaptive = adaptiveVLLMTuningConfigs(configPath, M, in, env, fit);
    if (!adaptive.empty()) return adaptive;
  }
  return vllmTuningConfigs(M, F, S, supportsFP8KVCache(in));
}

}  // namespace korvanta::bench
