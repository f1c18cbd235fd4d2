/*
 * Checks how launch profiles for a benchmark are derived from the engine name, the GPU family, the
 * free memory and the context sizes. The helpers build an Input, an ArgsEnv and a FitEstimator
 * with fixed answers, so an expected list follows from the test's own numbers and not from the
 * machine. Several tests pass these to buildTuningConfigs and compare names, order and flags of
 * the profiles returned; others call the engine tables, the quick-test profile or the sequence
 * recommendation directly. The AdaptiveProfiles fixture adds a model directory and four GPUs for
 * the cases that repeat the profiles per GPU count.
 */
#include "bench/tuning.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace korvanta::bench {
namespace {

using korvanta::testing::TempDir;

// A fit estimator with fixed answers: free GB left after the weights, the
// memory-fit context and the model's own context. The model fits on hosts with
// at least minGPUs GPUs.
FitEstimator fixedFit(double freeGB, int memoryFit, int modelMax, int minGPUs = 1) {
  // The lambdas capture by value, so the estimator can outlive this call. Model and quantization
  // are ignored: only the host's GPU count decides the fit, so minGPUs = 2 rejects a one-GPU host
  // and accepts two or four.
  return FitEstimator{
      .estimate =
          [=](std::string_view, const models::Model&, const hardware::Host& host) {
            fit::Result r;
            r.FreeVRAMGB = freeGB;
            r.Fits = host.GPUCount >= minGPUs;
            return r;
          },
      .memoryFitContext = [=](std::string_view, std::string_view, const models::Model&,
                              const hardware::Host&) { return memoryFit; },
      .modelMaxContext = [=](std::string_view, const models::Model&) { return modelMax; },
  };
}

ArgsEnv gpuEnv() {
  ArgsEnv env;
  // Reports each physical GPU as visible, so a visibility setting on the test machine cannot
  // change the profiles.
  env.visibleGPUCount = [](int physical) -> core::Result<int> { return physical; };
  env.modelStorageDir = []() -> core::Result<std::string> { return std::string(); };
  return env;
}

// Total memory is kept at 80 GB times the GPU count, consistent with the per-GPU figure; four GPUs
// give 320 GB.
Input gpuInput(const std::string& model, int gpus = 1) {
  Input in;
  in.Quantization = "fp16";
  in.Host.GPUModel = model;
  in.Host.GPUCount = gpus;
  in.Host.VRAMGBPerGPU = 80;
  in.Host.TotalVRAMGB = 80.0 * gpus;
  return in;
}

std::vector<std::string> names(const std::vector<serverConfig>& configs) {
  std::vector<std::string> out;
  for (const auto& c : configs) out.push_back(c.Name);
  return out;
}

// Returns the argument after the first match, or an empty string when the flag is absent or last.
// Use it only for flags that take a value: for a bare switch such as --enable-chunked-prefill it
// would return the next flag.
std::string flag(const serverConfig& c, std::string_view name) {
  auto it = std::find(c.Args.begin(), c.Args.end(), name);
  if (it == c.Args.end() || it + 1 == c.Args.end()) return "";
  return *(it + 1);
}

TEST(TuningProfiles, H100WithRoomGetsEveryVLLMProfile) {
  Input in = gpuInput("NVIDIA H100 80GB HBM3");
  // Each number here opens a profile: 20 GB free leaves room for the aggressive one, the H100
  // supports the FP8 cache, and a memory-fit context of 8192 below the model's 32768 adds the
  // fallback.
  auto configs = buildTuningConfigs("vllm", "", in, gpuEnv(), fixedFit(20, 8192, 32768));
  EXPECT_EQ(names(configs),
            (std::vector<std::string>{
                "Safe Max Context", "High Memory & Chunked Prefill", "FP8 KV Cache Throughput",
                "Aggressive Exclusive-GPU Throughput", "Memory-Fit Context Fallback"}));
  std::vector<int> sequences;
  for (const auto& c : configs) sequences.push_back(c.MaxConcurrency);
  // The two throughput profiles use the full recommendation of 1024 that 20 GB free allows, while
  // the safe and fallback profiles stay at 256.
  EXPECT_EQ(sequences, (std::vector<int>{256, 512, 1024, 1024, 256}));
  EXPECT_EQ(configs[0].Args, (std::vector<std::string>{
                                 "--gpu-memory-utilization", "0.90", "--max-model-len", "32768",
                                 "--max-num-seqs", "256", "--max-num-batched-tokens", "4096",
                                 "--enable-chunked-prefill", "--enable-prefix-caching"}));
  EXPECT_EQ(flag(configs[3], "--kv-cache-dtype"), "fp8");
  EXPECT_EQ(flag(configs[3], "--gpu-memory-utilization"), "0.98");
  EXPECT_EQ(flag(configs[3], "--max-num-batched-tokens"), "16384");
  EXPECT_EQ(flag(configs[4], "--max-model-len"), "8192");
  // The FP8 cache belongs to the later profiles; the chunked-prefill profile must leave the cache
  // type to the engine.
  EXPECT_EQ(flag(configs[1], "--kv-cache-dtype"), "");
}

TEST(TuningProfiles, OlderGPUWithLittleRoomGetsTheSafeProfiles) {
  struct Case {
    int memoryFit;
    size_t want;
  };
  // With 32768 the memory-fit context equals the model's own, so a fallback would repeat the safe
  // profile and two remain. With 8192 it is smaller and becomes the third.
  for (const Case c : {Case{32768, 2}, Case{8192, 3}}) {
    SCOPED_TRACE(c.memoryFit);
    Input in = gpuInput("NVIDIA GeForce GTX 1080");
    auto configs = buildTuningConfigs("vllm", "", in, gpuEnv(), fixedFit(2, c.memoryFit, 32768));
    EXPECT_EQ(configs.size(), c.want);
    for (const auto& cfg : configs) EXPECT_EQ(flag(cfg, "--kv-cache-dtype"), "") << cfg.Name;
  }
}

TEST(TuningProfiles, EngineNameChoosesTheTable) {
  struct Case {
    std::string engine;
    std::string secondProfile;
    std::string contextFlag;
  };
  // Spelling is matched loosely, ignoring case and separators, so llama.cpp, llama_cpp and
  // LlamaCpp share one table. A name that matches nothing gets the vLLM table instead of an error.
  const Case cases[] = {
      {"llama.cpp", "Continuous-Batch Throughput", "--ctx-size"},
      {"llama_cpp", "Continuous-Batch Throughput", "--ctx-size"},
      {"LlamaCpp", "Continuous-Batch Throughput", "--ctx-size"},
      {"sglang", "High Memory & Chunked Prefill", "--context-length"},
      {"sg-lang", "High Memory & Chunked Prefill", "--context-length"},
      {"vllm", "High Memory & Chunked Prefill", "--max-model-len"},
      {"something-else", "High Memory & Chunked Prefill", "--max-model-len"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    auto configs = buildTuningConfigs(c.engine, "", gpuInput("NVIDIA A100"), gpuEnv(),
                                      fixedFit(20, 4096, 32768));
    ASSERT_GE(configs.size(), 2u);
    EXPECT_EQ(configs[1].Name, c.secondProfile);
    EXPECT_EQ(flag(configs[0], c.contextFlag), "32768");
    EXPECT_EQ(flag(configs.back(), c.contextFlag), "4096") << "memory-fit fallback last";
  }
}

TEST(TuningProfiles, SGLangAndLlamaCppTables) {
  // The arguments are the model context, the memory-fit context, the recommended sequences and FP8
  // support. Two base profiles, one for FP8 and one for the smaller context make four.
  auto sg = sglangTuningConfigs(32768, 8192, 1024, true);
  ASSERT_EQ(sg.size(), 4u);
  EXPECT_EQ(sg[2].Args,
            (std::vector<std::string>{"--mem-fraction-static", "0.95", "--context-length", "32768",
                                      "--max-running-requests", "1024", "--chunked-prefill-size",
                                      "4096", "--kv-cache-dtype", "fp8_e4m3"}));
  EXPECT_EQ(sg[3].MaxConcurrency, 256);
  // Equal contexts drop the fallback and missing FP8 support drops the cache profile, which leaves
  // the two base ones.
  EXPECT_EQ(sglangTuningConfigs(32768, 32768, 1024, false).size(), 2u);

  // Six parallel slots go in full to the throughput profile, while the first profile stays at 4.
  // The third is the fallback, since 4096 is below 8192.
  auto llama = llamaCppTuningConfigs(8192, 4096, 6);
  ASSERT_EQ(llama.size(), 3u);
  EXPECT_EQ(llama[1].Args,
            (std::vector<std::string>{"--ctx-size", "8192", "--parallel", "6", "--batch-size",
                                      "4096", "--ubatch-size", "1024", "--cont-batching",
                                      "--flash-attn", "on", "--n-gpu-layers", "99"}));
  EXPECT_EQ(llama[0].MaxConcurrency, 4);
  EXPECT_EQ(llama[1].MaxConcurrency, 6);
}

TEST(TuningProfiles, BatchedTokensStayBetweenTwoThousandAndTheCap) {
  struct Case {
    int context, cap;
    std::string want;
  };
  // The context length is clamped to the range from 2048 to the cap: 1024 is raised to 2048, 32768
  // is cut to 8192, and 6000 lies inside and stays.
  const Case cases[] = {{1024, 4096, "2048"}, {32768, 8192, "8192"}, {6000, 8192, "6000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    EXPECT_EQ(flag(vllmConfig("x", "0.90", c.context, 8, c.cap, ""), "--max-num-batched-tokens"),
              c.want);
  }
}

TEST(TuningProfiles, QuickTestProfileRunsOneRequest) {
  struct Case {
    std::string engine;
    std::vector<std::string> args;
  };
  // Each engine's own sequence flag is set to 1 to match MaxConcurrency. Ollama gets no arguments
  // at all, yet keeps the same name and concurrency.
  const Case cases[] = {
      {"vllm",
       {"--gpu-memory-utilization", "0.90", "--max-model-len", "4096", "--max-num-seqs", "1",
        "--max-num-batched-tokens", "4096", "--enable-chunked-prefill", "--enable-prefix-caching"}},
      {"SGLang",
       {"--mem-fraction-static", "0.90", "--context-length", "4096", "--max-running-requests", "1",
        "--chunked-prefill-size", "2048"}},
      {"llama.cpp",
       {"--ctx-size", "4096", "--parallel", "1", "--batch-size", "2048", "--ubatch-size", "512",
        "--cont-batching", "--flash-attn", "on", "--n-gpu-layers", "99"}},
      {"ollama", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    serverConfig q = quickTestConfig(c.engine, 4096);
    EXPECT_EQ(q.Name, "Default Settings (Quick Test Mode)");
    EXPECT_EQ(q.MaxConcurrency, 1);
    EXPECT_EQ(q.Args, c.args);
  }
}

TEST(RecommendedSequences, FromFreeMemoryOrCPUCores) {
  struct Case {
    std::string name;
    int gpus, cores;
    double freeGB, paramsB;
    int want;
  };
  // Without a GPU the answer is twice the cores, up to 128: 16 gives 32, 100 would give 200 and is
  // capped, and an unknown count gives 8. With a GPU, free memory decides, and the limits of 12
  // and 4 GB are inclusive. A 3B model reaches 1024 from 6 GB already, but size 0 means unknown
  // and gets no such bonus.
  const Case cases[] = {
      {"16 cores", 0, 16, 0, 7, 32},
      {"unknown cores", 0, 0, 0, 7, 8},
      {"many cores are capped", 0, 100, 0, 7, 128},
      {"12 GB free", 1, 8, 12, 7, 1024},
      {"just under 12 GB", 1, 8, 11.99, 7, 512},
      {"4 GB free", 1, 8, 4, 7, 512},
      {"under 4 GB", 1, 8, 3.99, 7, 256},
      {"small model with 6 GB", 1, 8, 6, 3, 1024},
      {"small model under 6 GB", 1, 8, 5.99, 3, 512},
      {"unknown size with 6 GB", 1, 8, 6, 0, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = gpuInput("NVIDIA L4", c.gpus);
    in.Host.CPUCores = c.cores;
    in.Model.ParamsB = c.paramsB;
    EXPECT_EQ(recommendedMaxSequences(in, gpuEnv(), fixedFit(c.freeGB, 4096, 4096)), c.want);
  }
}

TEST(GPUFamilies, FP8KVCacheAndPipelinePreference) {
  struct Case {
    std::string model, summary;
    int gpus;
    bool fp8, pipeline;
  };
  // A model of "Unknown" falls back to the summary text, which is how the A10G is recognized. An
  // H100 with a GPU count of 0 supports nothing, because the name alone does not prove a usable
  // GPU.
  const Case cases[] = {
      {"NVIDIA H100 80GB HBM3", "", 1, true, false},
      {"NVIDIA GeForce RTX 4090", "", 1, true, true},
      {"NVIDIA GeForce GTX 1080", "", 1, false, true},
      {"AMD Instinct MI300X", "", 1, true, false},
      {"NVIDIA L40S", "", 1, true, false},
      {"Unknown", "1x NVIDIA A10G (24.00 GB VRAM)", 1, true, false},
      {"NVIDIA H100", "", 0, false, false},
      {"AMD Radeon PRO W7900", "", 1, false, true},
      {"Tesla V100-SXM2-32GB", "", 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Input in = gpuInput(c.model, c.gpus);
    in.Host.GPUModelSummary = c.summary;
    EXPECT_EQ(supportsFP8KVCache(in), c.fp8);
    // The layout preference is a question about GPUs, so the case without one is left out.
    if (c.gpus > 0) {
      EXPECT_EQ(prefersPipelineParallel(in.Host), c.pipeline);
    }
  }
}

TEST(HostWithGPUs, KeepsPerGPUMemory) {
  hardware::Host h;
  h.GPUCount = 4;
  h.TotalVRAMGB = 96;
  hardware::Host two = hostWithGPUs(h, 2);
  EXPECT_EQ(two.GPUCount, 2);
  // No per-GPU figure was given, so it is derived as 96 / 4 = 24 GB, and two GPUs have 48.
  EXPECT_EQ(two.VRAMGBPerGPU, 24);
  EXPECT_EQ(two.TotalVRAMGB, 48);
  h.VRAMGBPerGPU = 40;
  // A stated per-GPU figure wins over the derived one: 3 x 40 = 120, not 3 x 24 = 72.
  EXPECT_EQ(hostWithGPUs(h, 3).TotalVRAMGB, 120);
  // An empty host has no GPUs to divide by, and the total must come out as 0.
  EXPECT_EQ(hostWithGPUs(hardware::Host{}, 2).TotalVRAMGB, 0);
}

class AdaptiveProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tensor parallelism splits the attention heads evenly, so the head count matters: 32 divides
    // by 2 and 4 but not by 3, and the expected lists hold no set for 3 GPUs.
    dir.write("model/config.json", R"({"num_attention_heads": 32, "vocab_size": 151936})");
    in = gpuInput("NVIDIA H100", 4);
    in.LocalModelPath = dir.join("model");
    in.AdaptiveGPUCount = true;
  }
  TempDir dir;
  Input in;
};

TEST_F(AdaptiveProfiles, OneProfileSetPerGPUCountThatFits) {
  // One GPU is rejected by minGPUs = 2. With 2 GB free and equal contexts, the aggressive and
  // fallback profiles drop out, so each count that fits gets three profiles, smaller count first.
  auto configs = buildTuningConfigs("vllm", "", in, gpuEnv(), fixedFit(2, 32768, 32768, 2));
  EXPECT_EQ(names(configs),
            (std::vector<std::string>{
                "Safe Max Context | GPUs=2", "High Memory & Chunked Prefill | GPUs=2",
                "FP8 KV Cache Throughput | GPUs=2", "Safe Max Context | GPUs=4",
                "High Memory & Chunked Prefill | GPUs=4", "FP8 KV Cache Throughput | GPUs=4"}));
  EXPECT_EQ(configs[3].GPUCount, 4);
  // Without a selected plan the split appears only in the arguments and this field stays 0; the
  // next test shows it filled from a plan.
  EXPECT_EQ(configs[3].TensorParallelSize, 0);
  EXPECT_EQ(std::vector<std::string>(configs[3].Args.end() - 2, configs[3].Args.end()),
            (std::vector<std::string>{"--tensor-parallel-size", "4"}));
}

TEST_F(AdaptiveProfiles, SelectedPlanFixesTheLayout) {
  // The plan uses four GPUs as 2 x 2. It replaces the search over GPU counts, so one set of three
  // profiles remains and both sizes appear in the name, the arguments and the fields.
  in.SelectedParallelPlan = ParallelPlan{4, 2, 2};
  auto configs = buildTuningConfigs("vllm", "", in, gpuEnv(), fixedFit(2, 32768, 32768, 2));
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_EQ(configs[0].Name, "Safe Max Context | TP2+PP2 | GPUs=4");
  EXPECT_EQ(
      std::vector<std::string>(configs[0].Args.end() - 4, configs[0].Args.end()),
      (std::vector<std::string>{"--tensor-parallel-size", "2", "--pipeline-parallel-size", "2"}));
  EXPECT_EQ(configs[0].TensorParallelSize, 2);
  EXPECT_EQ(configs[0].PipelineParallelSize, 2);
}

TEST_F(AdaptiveProfiles, PlainListWhenNoCountApplies) {
  struct Case {
    std::string name;
    int gpus;
    bool quick;
  };
  const Case cases[] = {{"single GPU", 1, false}, {"quick test", 4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so one case's GPU count and quick-test setting do not leak into the next.
    Input input = in;
    input.Host.GPUCount = c.gpus;
    input.QuickTest = c.quick;
    auto configs = buildTuningConfigs("vllm", "", input, gpuEnv(), fixedFit(2, 32768, 32768));
    EXPECT_EQ(configs[0].Name, "Safe Max Context");
  }
}

}  // namespace
}  // namespace korvanta::bench
