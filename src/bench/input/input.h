// What to benchmark and how. The orchestration fills in what it decides on the
// way (marked "set by Run").
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bench/input/arrivals.h"
#include "bench/input/cache_policy.h"
#include "bench/input/log.h"
#include "bench/input/metrics.h"
#include "core/context.h"
#include "hardware/host.h"
#include "models/model.h"
#include "result/result.h"

namespace korvanta::bench {

// A GPU layout: how many GPUs, split into tensor- and pipeline-parallel groups.
struct ParallelPlan {
  int GPUCount = 0;
  int TensorParallelSize = 0;
  int PipelineParallelSize = 0;

  bool operator==(const ParallelPlan&) const = default;
};

struct Input {
  // Cancels the benchmark; the default is never cancelled.
  core::Context Ctx = core::Context::background();
  // A host with no CPU cores, no GPUs and no RAM is scanned afresh by Run.
  hardware::Host Host;
  models::Model Model;
  // Requested quantization; Run may replace it (repository weights, GGUF).
  std::string Quantization;
  // Detected by Run when empty.
  std::string EngineVersion;
  bool AutoUpgradeEngine = false;
  bool PullModel = false;
  // "huggingface" (or "hf"), "modelscope" or "local"; empty means "huggingface".
  std::string ModelSource;
  std::string ModelCacheDir;
  // Root for model downloads; empty means the application's models directory.
  std::string ModelStorageDir;
  bool ManageModelCache = false;
  bench::CachePolicy CachePolicy = bench::CachePolicy::Keep;
  double MinFreeDiskGB = 0;
  std::string LocalModelPath;
  // Model name sent in requests.
  std::string RequestModel;
  // Base URL ending in "/v1"; after Run, the winner's.
  std::string Endpoint;
  bool EndpointOwned = false;         // set by Run
  bool EndpointUserSupplied = false;  // set by Run
  // Shell command line that starts a custom server.
  std::string EngineCommand;
  // "vllm", "sglang"/"sg-lang", "llama.cpp"/"llama_cpp"/"llamacpp", "ollama"; empty lets Run
  // choose.
  std::string EngineName;
  std::vector<std::string> InstallCommand;    // set by Run
  std::vector<std::string> ModelPullCommand;  // set by Run
  // The server's command line; after Run, the winning configuration's.
  std::vector<std::string> StartCommand;
  // On the way in the per-run knobs (Concurrency, WorkloadSeed, and for an
  // open-loop run OfferedRequestRate); after Run the winning measurement.
  bench::Metrics Metrics;
  bool QuickTest = false;
  bool AdaptiveGPUCount = false;
  std::optional<ParallelPlan> SelectedParallelPlan;  // set by Run
  bool AdaptiveConcurrency = false;
  // The highest client concurrency of the sweep (levels 1, 2, 4, ... and this
  // one). 0 derives it from this host, which says nothing about a server
  // reached over the network. With RequestRates, the most requests in flight
  // at once; 0: no cap.
  int MaxConcurrency = 0;
  // Open-loop load: requests offered at each of these rates (per second) in
  // turn, at times drawn by Arrivals, instead of the concurrency search. The
  // rate of one run travels in Metrics.OfferedRequestRate.
  std::vector<double> RequestRates;
  bench::Arrivals Arrivals = bench::Arrivals::Poisson;
  // Exactly these client concurrencies, measured without a search; the best is
  // validated unless QuickTest. Wins over MaxConcurrency and over the single
  // level of a quick test.
  std::vector<int> FixedConcurrencies;
  bool SearchMode = false;  // set by Run
  // "natural", "no-cache", "multi-turn" or "shared-prefix"; empty means "natural".
  std::string WorkloadProfile;
  double MaxTTFTP95MS = 0;                               // 0 or less: no limit
  double MaxLatencyP95MS = 0;                            // 0 or less: no limit
  std::vector<result::BenchmarkTrial> BenchmarkResults;  // set by Run, in run order
  bench::LogMode LogMode = bench::LogMode::Simple;
  // Destination of the benchmark log; null means standard error.
  std::ostream* LogWriter = nullptr;
  std::string ModelRevision;
  std::string ModelContentSHA256;
  int ModelContentFileCount = 0;
  std::string EngineBinarySHA256;
};

}  // namespace korvanta::bench
