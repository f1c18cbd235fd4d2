/*
 * Builds one benchmark result and one set of build options from constants, so that a report made
 * from them does not depend on the clock, the random source or the machine running the tests.
 * Tests take both by value, change their own copy where a case needs it, and hand the pair to
 * BuildReport. The two file helpers then supply the stored documents that the output is compared
 * with. Changing a value here can alter the golden document or the eligibility that the tests
 * expect.
 */
#include "fixtures.h"

#include <chrono>
#include <fstream>
#include <sstream>

namespace korvanta::report::testing {

namespace {

// The figures agree with each other, so change them together. Input plus output rate gives the
// total rate: 3668.5342508 + 1834.2671254 = 5502.8013762.
result::Benchmark winner() {
  result::Benchmark b;
  b.Scenario = "chat";
  b.WorkloadProfile = "natural";
  b.TokensPerSecond = 1834.2671254;
  b.InputTokensPerSecond = 3668.5342508;
  b.TotalTokensPerSecond = 5502.8013762;
  b.SteadyStateTokensPerSecond = 1901.12;
  b.RequestsPerSecond = 7.1651;
  b.GoodputRequestsPerSecond = 7.1651;
  b.TTFTSLOMS = 2000;
  b.PeakOutputTokensPerSecond = 2210.5;
  b.SystemPowerWattsAvg = 142.2549996;
  b.GPUPowerWattsAvg = 612.4;
  b.TimeToFirstTokenMS = 188.4;
  b.TimeToFirstTokenP50MS = 171.25;
  b.TimeToFirstTokenP95MS = 402.9187654;
  b.TPOTMeanMS = 16.9;
  b.TPOTP50MS = 16.2;
  b.TPOTP95MS = 21.75;
  b.TPOTP99MS = 25.0000004;
  b.ITLMeanMS = 16.7;
  b.ITLP50MS = 16.1;
  b.ITLP95MS = 22.3;
  b.LatencyMeanMS = 4512.5;
  b.LatencyP50MS = 4420;
  b.LatencyP95MS = 5630.25;
  b.LatencyP99MS = 6011.8;
  b.PromptTokens = 512;
  b.InputTokens = 512;
  // Totals count only the 99 successful requests, not the 100 repetitions: 99 * 512 = 50688 input,
  // 99 * 128 = 12672 cached and 99 * 256 = 25344 output tokens.
  b.TotalInputTokens = 50688;
  b.CachedPromptTokens = 128;
  b.TotalCachedPromptTokens = 12672;
  b.CachedPromptTokensObserved = true;
  b.OutputTokens = 256;
  b.TotalOutputTokens = 25344;
  b.MaxOutputTokens = 256;
  b.Temperature = 0;
  b.Concurrency = 32;
  b.PeakConcurrency = 32;
  b.Repetitions = 100;
  b.SuccessfulRequests = 99;
  b.TimeoutRequests = 1;
  b.FailureRate = 0.01;
  // 12672 hits out of 50688 queries is 0.25, the same share as 128 cached tokens in a 512 token
  // prompt.
  b.CacheHitRate = 0.25;
  b.ExpectedCacheHitRate = 0.25;
  b.CacheHits = 12672;
  b.CacheQueries = 50688;
  // 99 successful requests over 13.8169 s give the 7.1651 requests per second above.
  b.MeasurementDurationSeconds = 13.8169;
  b.SteadyStateDurationSeconds = 11.2;
  b.WorkloadSeed = 20260115;
  b.WorkloadCorpusVersion = "korvanta-natural-v1";
  b.WorkloadCorpusSHA256 = kCorpusSHA;
  b.WorkloadGeneratorVersion = "korvanta-prompt-generator-v2";
  b.PromptTraceSHA256 = kTraceSHA;
  b.InferenceProtocol = "openai_chat_completions_sse";
  b.WinnerValidated = true;
  return b;
}

// Only --max-num-seqs varies between callers, so the trials differ in this one flag. The model
// directory lies under the home directory, which puts a local path into every command.
std::vector<std::string> startCommand(int maxNumSeqs) {
  return {"vllm",
          "serve",
          kModelDir,
          "--host",
          "127.0.0.1",
          "--port",
          "41873",
          "--served-model-name",
          "Qwen/Qwen3-30B-A3B",
          "--tensor-parallel-size",
          "2",
          "--max-model-len",
          "16384",
          "--gpu-memory-utilization",
          "0.921234567",
          "--max-num-seqs",
          std::to_string(maxNumSeqs),
          "--max-num-batched-tokens",
          "8192",
          "--enable-prefix-caching",
          "--enable-chunked-prefill",
          "--kv-cache-dtype",
          "fp8"};
}

}  // namespace

result::BenchmarkResult completeLocalResult() {
  result::BenchmarkResult r;
  // Submission is refused for any other provenance, and the golden test needs this result to be
  // accepted.
  r.MeasurementProvenance = "local_host_verified";

  auto& h = r.Host;
  // Keep at least two entries: the privacy generator writes to GPUs[0] and GPUs[1] by index. The
  // second has an empty driver version.
  h.GPUs = {{0, "NVIDIA GeForce RTX 4090", 23.99, "550.54.15"},
            {1, "NVIDIA GeForce RTX 4090", 23.99, ""}};
  h.GPUModelSummary = "2x NVIDIA GeForce RTX 4090 (23.99 GB VRAM)";
  h.GPUModel = "NVIDIA GeForce RTX 4090";
  h.GPUCount = 2;
  h.VRAMGBPerGPU = 23.99;
  h.CPUModel = "AMD Ryzen 9 7950X 16-Core Processor";
  h.CPUCores = 32;
  h.CPUPhysicalCores = 16;
  h.CPUSockets = 1;
  h.RAMGB = 62.5;
  h.MemoryType = "DDR5";
  h.MemoryChannels = 2;
  h.MemoryModules = 2;
  h.MemorySpeedMTps = "5600 MT/s";
  h.CUDAVersion = " 12.4 ";
  h.DriverVersion = "550.54.15";
  h.OS = "linux";
  // ibp65s0 is not among the interfaces fixedOptions lists, yet the privacy test expects it
  // redacted in free text, so that name is known only from this result.
  h.Network = {{"enp5s0", "Intel Corporation", "Ethernet Controller I225-V", "igc", 2500, 1500,
                "up", false, false},
               {"ibp65s0", "Mellanox Technologies", "MT28908 Family [ConnectX-6]", "mlx5_core",
                100000, 4092, "up", true, false}};

  auto& m = r.Model;
  m.ID = "qwen3-30b-a3b";
  m.HFRepo = "Qwen/Qwen3-30B-A3B";
  m.Publisher = "Qwen";
  m.Architecture = "qwen3_moe";
  m.ParamsB = 30.5324;
  m.Quantization = "fp8";
  m.Precision = "fp8";
  m.ContextLength = 16384;
  m.DType = "fp8";
  m.KVCacheDType = "fp8";
  m.ModelSizeBytes = 32717000192;
  m.Revision = kRevision;
  m.ContentManifestVersion = "korvanta-model-content-v1";
  m.ContentFileCount = 25;
  m.ContentSHA256 = kContentSHA;
  m.ContentManifestPath = std::string(kModelDir) + "/.korvanta-manifest";

  auto& e = r.Engine;
  e.Name = "vllm";
  // Must not be blank, or ValidateResultForSubmission refuses the result.
  e.Version = "0.8.5.post1";
  e.ModelSource = "huggingface";
  e.InstallCommand = {
      "/home/alice/.korvanta/venvs/vllm/bin/python", "-m", "pip", "install", "-U", "vllm"};
  e.ModelPullCommand = {"huggingface-cli", "download", "Qwen/Qwen3-30B-A3B", "--local-dir",
                        kModelDir};
  e.StartCommand = startCommand(128);
  e.DType = "fp8";
  e.KVCacheDType = "fp8";
  e.BinarySHA256 = kBinarySHA;
  e.BinaryCoverage = "FULL_FILE_SHA256";

  // The same figures and the same 128 sequences appear again in the validation trial below, which
  // is the selected one.
  r.Benchmark = winner();

  result::BenchmarkTrial coarse;
  coarse.Profile = "balanced";
  coarse.Phase = "coarse";
  coarse.StartCommand = startCommand(64);
  coarse.Benchmark = winner();
  // Overrides a few fields of the winner's copy; the rest, such as TotalTokensPerSecond, keep the
  // winner's values and no longer add up with the lower rate.
  coarse.Benchmark.Concurrency = 8;
  coarse.Benchmark.TokensPerSecond = 901.5;
  coarse.Benchmark.WinnerValidated = false;
  coarse.SelectionScore = 955.25;
  coarse.Success = true;
  coarse.MeetsSLO = true;

  result::BenchmarkTrial failed;
  failed.Profile = "throughput";
  failed.Phase = "coarse";
  failed.StartCommand = startCommand(256);
  failed.Benchmark.Scenario = "chat";
  // Carries a path under the home directory and the host name without its domain, while kHost
  // holds the full name.
  failed.Error =
      "engine exited: CUDA out of memory (see /home/alice/.korvanta/logs/vllm.log on gpu-box-7)";

  result::BenchmarkTrial validation;
  validation.Profile = "balanced";
  validation.Phase = "validation";
  validation.StartCommand = startCommand(128);
  validation.Benchmark = winner();
  validation.SelectionScore = 1901.12;
  validation.Success = true;
  validation.MeetsSLO = true;
  validation.Selected = true;
  r.BenchmarkResults = {coarse, failed, validation};

  result::Economics econ;
  econ.InputPricePer1M = 0.08;
  econ.OutputPricePer1M = 0.29;
  econ.GPUCostPerHour = 0.69;
  econ.Utilization = 0.7;
  econ.PlatformFeePercent = 10;
  // Profit is revenue less GPU cost, 0.324 - 0.69 = -0.366 per hour, and 24 times that per day,
  // -8.784. The run makes a loss, so negative amounts are covered.
  econ.RevenuePerHour = 0.324;
  econ.ProfitPerHour = -0.366;
  econ.ProfitPerDay = -8.784;
  r.Economics = econ;
  return r;
}

// Each setting is a separate callable, so a test can replace one, such as the user name, and keep
// the others fixed.
BuildOptions fixedOptions() {
  BuildOptions o;
  o.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1768471445)); };
  o.RandomBytes = [] {
    return std::optional<std::array<unsigned char, 8>>(
        std::array<unsigned char, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
  };
  auto& p = o.System;
  p.OS = [] { return "linux"; };
  p.Architecture = [] { return "amd64"; };
  p.Kernel = [] { return "6.1.0-18-amd64"; };
  p.WorkingDirectoryDisk = [] {
    return std::optional<DiskSpace>(DiskSpace{412316860416, 982839533568});
  };
  p.Interfaces = [] {
    return std::vector<SystemInterface>{{"lo", true, true, 65536},
                                        {"enp5s0", true, false, 1500},
                                        {"wlp4s0", false, false, 1500},
                                        {"tailscale0", true, false, 1280}};
  };
  p.HostName = [] { return kHost; };
  p.UserName = [] { return kUser; };
  p.HomeDir = [] { return kHome; };
  return o;
}

std::string testdata(const std::string& name) {
  return std::string(KORVANTA_REPORT_TESTDATA) + "/" + name;
}

// Binary mode keeps line endings as stored, which a byte for byte comparison needs. A file that
// cannot be opened yields an empty string rather than an error, so a missing golden file shows up
// as a difference at byte 0.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace korvanta::report::testing
