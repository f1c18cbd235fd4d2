// What one workload run measured. Rates are per second; times are milliseconds
// unless the name says seconds.
#pragma once

#include <cstdint>
#include <string>

namespace korvanta::bench {

struct Metrics {
  // Identity.
  std::string Scenario;
  std::string WorkloadProfile;

  // Throughput.
  double TokensPerSecond = 0;
  double InputTokensPerSecond = 0;
  double TotalTokensPerSecond = 0;
  double SteadyStateTokensPerSecond = 0;
  double RequestsPerSecond = 0;
  double GoodputRequestsPerSecond = 0;
  double PeakOutputTokensPerSecond = 0;

  // Power, watts.
  double SystemPowerWattsAvg = 0;
  double GPUPowerWattsAvg = 0;

  // Latency.
  double TTFTMS = 0;
  double TTFTP50MS = 0;
  double TTFTP95MS = 0;
  double TPOTMS = 0;
  double TPOTP50MS = 0;
  double TPOTP95MS = 0;
  double TPOTP99MS = 0;
  double ITLMS = 0;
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
  double FailureRate = 0;

  // Prefix cache.
  double CacheHitRate = 0;
  double ExpectedCacheHitRate = 0;
  double CacheHits = 0;
  double CacheQueries = 0;

  double SteadyStateDurationSeconds = 0;
  bool WinnerValidated = false;

  // Reproducibility.
  int64_t WorkloadSeed = 0;
  std::string WorkloadCorpusVersion;
  std::string WorkloadCorpusSHA256;
  std::string WorkloadGeneratorVersion;
  std::string PromptTraceSHA256;
  std::string InferenceProtocol;

  bool operator==(const Metrics&) const = default;
};

}  // namespace korvanta::bench
