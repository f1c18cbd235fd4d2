// The stored benchmark result: what is kept in the database, printed, posted to a
// result endpoint and turned into a public report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanta::result {

inline constexpr int kSchemaVersion = 1;
inline constexpr std::string_view kProvenanceLocal = "local_host_verified";
inline constexpr std::string_view kProvenanceRemote = "remote_endpoint_unverified";
inline constexpr std::string_view kContentManifestVersion = "korvanta-model-content-v1";
inline constexpr std::string_view kBinaryCoverageFullFile = "FULL_FILE_SHA256";

struct GPUSpec {
  int Index = 0;
  std::string Model;
  double VRAMGB = 0;
  std::string DriverVersion;

  bool operator==(const GPUSpec&) const = default;
};

struct NetworkDevice {
  std::string InterfaceName;
  std::string Vendor;
  std::string Model;
  std::string Driver;
  int64_t LinkSpeedMbps = 0;
  int MTU = 0;
  std::string State;
  bool Infiniband = false;
  bool RoCE = false;

  bool operator==(const NetworkDevice&) const = default;
};

struct HostInfo {
  std::vector<GPUSpec> GPUs;
  std::string GPUModelSummary;
  std::string GPUModel;
  int GPUCount = 0;
  double VRAMGBPerGPU = 0;
  std::string CPUModel;
  int CPUCores = 0;
  int CPUPhysicalCores = 0;
  int CPUSockets = 0;
  double RAMGB = 0;
  std::string MemoryType;
  int MemoryChannels = 0;
  int MemoryModules = 0;
  std::string MemorySpeedMTps;
  std::string CUDAVersion;
  std::string DriverVersion;
  std::string OS;
  std::string Kernel;
  std::string Architecture;
  std::vector<NetworkDevice> Network;

  bool operator==(const HostInfo&) const = default;
  // Every field zero or empty: the shape of a remote endpoint's host.
  bool empty() const { return *this == HostInfo{}; }
};

struct ModelInfo {
  std::string ID;
  std::string HFRepo;
  std::string Publisher;
  std::string Architecture;
  double ParamsB = 0;
  std::string Quantization;
  std::string Precision;
  int ContextLength = 0;
  std::string DType;
  std::string KVCacheDType;
  int64_t ModelSizeBytes = 0;
  bool ModelSizeEstimated = false;
  std::string Revision;
  std::string ContentManifestVersion;
  int ContentFileCount = 0;
  std::string ContentSHA256;
  // Kept in memory for the report builder; never serialised.
  std::string ContentManifest;
  std::string ContentManifestPath;

  bool operator==(const ModelInfo&) const = default;
};

struct EngineInfo {
  std::string Name;
  std::string Version;
  std::string ModelSource;
  std::vector<std::string> InstallCommand;
  std::vector<std::string> ModelPullCommand;
  std::vector<std::string> StartCommand;
  std::string DType;
  std::string KVCacheDType;
  std::string BinarySHA256;
  std::string BinaryCoverage;

  bool operator==(const EngineInfo&) const = default;
};

// The counts of one side of a workload run: the engine's own counters (their
// growth over the run) or the client's. A count the side does not keep is
// absent, never 0: llama.cpp keeps no counter of finished requests.
struct RunCounts {
  std::optional<int64_t> OutputTokens;
  std::optional<int64_t> InputTokens;
  std::optional<int64_t> Requests;

  bool operator==(const RunCounts&) const = default;
};

inline constexpr std::string_view kCountersVerified = "verified";
inline constexpr std::string_view kCountersMismatch = "mismatch";
inline constexpr std::string_view kCountersUnavailable = "unavailable";

// The engine's own account of a workload run beside the client's, and whether
// they agree: a result's tokens are then the server's word as well as ours.
// Written in the local result only; the public report's schema has no place
// for it.
struct ServerCounters {
  std::string Verdict;            // kCountersVerified, kCountersMismatch or kCountersUnavailable
  std::string Reason;             // why the check could not be made
  double RelativeDifference = 0;  // (server - client) / client of the count furthest off
  std::string Source;             // the counters' engine: "vllm", "sglang" or "llamacpp"
  RunCounts Server;
  RunCounts Client;

  bool operator==(const ServerCounters&) const = default;
};

// "verified", "mismatch (+2.5%)" or "unavailable (counter went backwards)": the
// verdict as the summary line and the dashboard show it.
std::string describeServerCounters(const ServerCounters& c);

// The measurement: what one workload run measured (the benchmark calls it
// Metrics) and, once the benchmark has filled its gaps, the winning or one
// trial's block of a result. Rates are per second; times are milliseconds
// unless the name says seconds. The benchmark itself sets the limits
// (TTFTSLOMS, LatencySLOMS), MeasurementDurationSeconds and QuickTest. Its
// fields, keys and rules are listed once in result/measurement.h.
struct Benchmark {
  // Identity.
  std::string Scenario;
  std::string WorkloadProfile;

  // Throughput and limits.
  double TokensPerSecond = 0;
  double InputTokensPerSecond = 0;
  double TotalTokensPerSecond = 0;
  double SteadyStateTokensPerSecond = 0;
  double RequestsPerSecond = 0;
  double GoodputRequestsPerSecond = 0;
  double TTFTSLOMS = 0;
  double LatencySLOMS = 0;
  double PeakOutputTokensPerSecond = 0;

  // Power, watts.
  double SystemPowerWattsAvg = 0;
  double GPUPowerWattsAvg = 0;

  // Latency.
  double TimeToFirstTokenMS = 0;
  double TimeToFirstTokenP50MS = 0;
  double TimeToFirstTokenP95MS = 0;
  double TPOTMeanMS = 0;
  double TPOTP50MS = 0;
  double TPOTP95MS = 0;
  double TPOTP99MS = 0;
  double ITLMeanMS = 0;
  double ITLP50MS = 0;
  double ITLP95MS = 0;
  double StreamChunkLatencyMeanMS = 0;
  double StreamChunkLatencyP50MS = 0;
  double StreamChunkLatencyP95MS = 0;
  double LatencyMeanMS = 0;
  double LatencyP50MS = 0;
  double LatencyP95MS = 0;
  double LatencyP99MS = 0;

  // Tokens; InputTokens, CachedPromptTokens and OutputTokens are per request.
  int64_t PromptTokens = 0;
  int64_t InputTokens = 0;
  int64_t TotalInputTokens = 0;
  int64_t CachedPromptTokens = 0;
  int64_t TotalCachedPromptTokens = 0;
  bool CachedPromptTokensObserved = false;
  int64_t OutputTokens = 0;
  int64_t TotalOutputTokens = 0;
  int64_t MaxOutputTokens = 0;
  double Temperature = 0;

  // Estimation flags.
  bool InputTokensEstimated = false;
  bool OutputTokensEstimated = false;
  bool TokensPerSecondEstimated = false;
  bool PeakThroughputEstimated = false;
  bool SteadyThroughputEstimated = false;

  // Load.
  int Concurrency = 0;
  int PeakConcurrency = 0;
  int Repetitions = 0;
  int SuccessfulRequests = 0;
  int FailedRequests = 0;
  int TimeoutRequests = 0;
  double FailureRate = 0;

  // Open-loop load: requests offered at a rate instead of by a fixed number
  // of workers. Each request's clock starts when it was due, so a request
  // that waited (for a free slot under MaxConcurrency, or for a client that
  // fell behind) carries that wait in its TTFT and latency. All zero for a
  // closed-loop run.
  std::string Arrivals;            // "poisson" or "constant"
  double OfferedRequestRate = 0;   // requests per second asked for
  double AchievedRequestRate = 0;  // requests per second actually sent
  int MaxConcurrency = 0;          // cap on requests in flight; 0: none
  int LateRequests = 0;            // sent more than 10 ms after they were due
  double MaxLatenessMS = 0;        // the latest send after its due time

  // Prefix cache.
  double CacheHitRate = 0;
  double ExpectedCacheHitRate = 0;
  double CacheHits = 0;
  double CacheQueries = 0;

  double MeasurementDurationSeconds = 0;
  double SteadyStateDurationSeconds = 0;

  // Reproducibility.
  int64_t WorkloadSeed = 0;
  std::string WorkloadCorpusVersion;
  std::string WorkloadCorpusSHA256;
  std::string WorkloadGeneratorVersion;
  std::string PromptTraceSHA256;
  std::string InferenceProtocol;

  bool QuickTest = false;
  bool WinnerValidated = false;

  // The engine's counters over the same run; absent where nobody looked.
  std::optional<struct ServerCounters> ServerCounters;

  bool operator==(const Benchmark&) const = default;
};

// "; server counters: verified" for a measurement that was checked, appended
// to the summary lines that end a benchmark; empty otherwise.
std::string serverCountersSuffix(const Benchmark& b);

// One tuning configuration at one concurrency.
struct BenchmarkTrial {
  std::string Profile;
  std::string Phase;
  std::vector<std::string> StartCommand;
  struct Benchmark Benchmark;
  double SelectionScore = 0;
  bool Success = false;
  bool MeetsSLO = false;
  bool Selected = false;
  std::string Error;

  bool operator==(const BenchmarkTrial&) const = default;
};

struct Economics {
  double InputPricePer1M = 0;
  double OutputPricePer1M = 0;
  double GPUCostPerHour = 0;
  double Utilization = 0;
  double PlatformFeePercent = 0;
  double RevenuePerHour = 0;
  double ProfitPerHour = 0;
  double ProfitPerDay = 0;

  bool operator==(const Economics&) const = default;
};

struct BenchmarkResult {
  int SchemaVersion = kSchemaVersion;
  std::string MeasurementProvenance;
  HostInfo Host;
  ModelInfo Model;
  EngineInfo Engine;
  struct Benchmark Benchmark;
  std::vector<BenchmarkTrial> BenchmarkResults;
  std::optional<struct Economics> Economics;
  std::string Reason;

  bool operator==(const BenchmarkResult&) const = default;

  // The first broken rule, in a fixed order, or success.
  core::Status Validate() const;
};

// A model's precision as the records name it ("fp8", "fp16", "int4", "int8" or
// "bf16"), read from its quantization name.
std::string precisionForQuantization(std::string_view quantization);

// Compact JSON (keys in record order, empty values left out where allowed).
std::string toJSON(const BenchmarkResult& r);
// The same document indented by two spaces.
std::string toJSONIndent(const BenchmarkResult& r);
core::Result<BenchmarkResult> fromJSON(std::string_view text);

}  // namespace korvanta::result
