// The measurement, described once. A workload run fills `Metrics`; the benchmark
// turns it into the stored `Benchmark` block, which is written and read as JSON,
// kept in the database and sent in reports. `kBenchmarkFields` is the one list
// of its fields: JSON key and order, the omit-when-empty rule, the member of
// `Metrics` it is measured in, and whether it is also a column of the stored
// row. The copy from Metrics, both JSON directions, the store's columns and
// their tests walk this table.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "result/fields.h"
#include "result/result.h"

namespace korvanta::result {

// What one workload run measured. Rates are per second; times are milliseconds
// unless the name says seconds.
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

// Whether a field is also a column of the stored row (named by its key), for
// the leaderboard to filter and sort on without reading the documents.
enum class Column { None, Stored };

// One row of the measurement's table. `measured` is null for what the
// benchmark sets itself (its limits, the temperature, the duration of record).
template <typename T>
struct MeasureField {
  const char* key;
  T Benchmark::*member;
  T Metrics::*measured;
  Emit emit;
  Column column;
};

template <typename T>
constexpr MeasureField<T> measure(const char* key, T Benchmark::*member,
                                  std::type_identity_t<T Metrics::*> measured,
                                  Emit emit = Emit::OmitEmpty, Column column = Column::None) {
  return {key, member, measured, emit, column};
}

namespace detail {

constexpr auto benchmarkFields() {
  using B = Benchmark;
  using M = Metrics;
  constexpr Emit kAlways = Emit::Always;
  constexpr Emit kOmit = Emit::OmitEmpty;
  constexpr Column kStored = Column::Stored;
  // In JSON key order.
  return std::tuple{
      measure("scenario", &B::Scenario, &M::Scenario, kAlways, kStored),
      measure("workload_profile", &B::WorkloadProfile, &M::WorkloadProfile),
      measure("tokens_per_second", &B::TokensPerSecond, &M::TokensPerSecond, kAlways, kStored),
      measure("input_tokens_per_second", &B::InputTokensPerSecond, &M::InputTokensPerSecond),
      measure("total_tokens_per_second", &B::TotalTokensPerSecond, &M::TotalTokensPerSecond),
      measure("steady_state_tokens_per_second", &B::SteadyStateTokensPerSecond,
              &M::SteadyStateTokensPerSecond),
      measure("requests_per_second", &B::RequestsPerSecond, &M::RequestsPerSecond, kOmit, kStored),
      measure("goodput_requests_per_second", &B::GoodputRequestsPerSecond,
              &M::GoodputRequestsPerSecond),
      measure("ttft_slo_ms", &B::TTFTSLOMS, nullptr),
      measure("latency_slo_ms", &B::LatencySLOMS, nullptr),
      measure("peak_output_tokens_per_second", &B::PeakOutputTokensPerSecond,
              &M::PeakOutputTokensPerSecond),
      measure("system_power_watts_avg", &B::SystemPowerWattsAvg, &M::SystemPowerWattsAvg),
      measure("gpu_power_watts_avg", &B::GPUPowerWattsAvg, &M::GPUPowerWattsAvg),
      measure("time_to_first_token_ms", &B::TimeToFirstTokenMS, &M::TTFTMS, kOmit, kStored),
      measure("time_to_first_token_p50_ms", &B::TimeToFirstTokenP50MS, &M::TTFTP50MS),
      measure("time_to_first_token_p95_ms", &B::TimeToFirstTokenP95MS, &M::TTFTP95MS),
      measure("tpot_mean_ms", &B::TPOTMeanMS, &M::TPOTMS),
      measure("tpot_p50_ms", &B::TPOTP50MS, &M::TPOTP50MS),
      measure("tpot_p95_ms", &B::TPOTP95MS, &M::TPOTP95MS),
      measure("tpot_p99_ms", &B::TPOTP99MS, &M::TPOTP99MS),
      measure("itl_mean_ms", &B::ITLMeanMS, &M::ITLMS),
      measure("itl_p50_ms", &B::ITLP50MS, &M::ITLP50MS),
      measure("itl_p95_ms", &B::ITLP95MS, &M::ITLP95MS),
      measure("stream_chunk_latency_mean_ms", &B::StreamChunkLatencyMeanMS,
              &M::StreamChunkLatencyMeanMS),
      measure("stream_chunk_latency_p50_ms", &B::StreamChunkLatencyP50MS,
              &M::StreamChunkLatencyP50MS),
      measure("stream_chunk_latency_p95_ms", &B::StreamChunkLatencyP95MS,
              &M::StreamChunkLatencyP95MS),
      measure("latency_mean_ms", &B::LatencyMeanMS, &M::LatencyMeanMS),
      measure("latency_p50_ms", &B::LatencyP50MS, &M::LatencyP50MS, kOmit, kStored),
      measure("latency_p95_ms", &B::LatencyP95MS, &M::LatencyP95MS, kOmit, kStored),
      measure("latency_p99_ms", &B::LatencyP99MS, &M::LatencyP99MS),
      measure("prompt_tokens", &B::PromptTokens, &M::PromptTokens),
      measure("input_tokens", &B::InputTokens, &M::InputTokens, kOmit, kStored),
      measure("total_input_tokens", &B::TotalInputTokens, &M::TotalInputTokens),
      measure("cached_prompt_tokens", &B::CachedPromptTokens, &M::CachedPromptTokens),
      measure("total_cached_prompt_tokens", &B::TotalCachedPromptTokens,
              &M::TotalCachedPromptTokens),
      measure("cached_prompt_tokens_observed", &B::CachedPromptTokensObserved,
              &M::CachedPromptTokensObserved),
      measure("output_tokens", &B::OutputTokens, &M::OutputTokens, kOmit, kStored),
      measure("total_output_tokens", &B::TotalOutputTokens, &M::TotalOutputTokens),
      measure("max_output_tokens", &B::MaxOutputTokens, &M::MaxOutputTokens),
      measure("temperature", &B::Temperature, nullptr, kAlways),
      measure("input_tokens_estimated", &B::InputTokensEstimated, &M::InputTokensEstimated),
      measure("output_tokens_estimated", &B::OutputTokensEstimated, &M::OutputTokensEstimated),
      measure("tokens_per_second_estimated", &B::TokensPerSecondEstimated,
              &M::TokensPerSecondEstimated),
      measure("peak_throughput_estimated", &B::PeakThroughputEstimated,
              &M::PeakThroughputEstimated),
      measure("steady_throughput_estimated", &B::SteadyThroughputEstimated,
              &M::SteadyThroughputEstimated),
      measure("concurrency", &B::Concurrency, &M::Concurrency, kOmit, kStored),
      measure("peak_concurrency", &B::PeakConcurrency, &M::PeakConcurrency),
      measure("repetitions", &B::Repetitions, &M::Repetitions, kOmit, kStored),
      measure("successful_requests", &B::SuccessfulRequests, &M::SuccessfulRequests),
      measure("failed_requests", &B::FailedRequests, &M::FailedRequests),
      measure("timeout_requests", &B::TimeoutRequests, nullptr),
      measure("failure_rate", &B::FailureRate, &M::FailureRate),
      measure("cache_hit_rate", &B::CacheHitRate, &M::CacheHitRate),
      measure("expected_cache_hit_rate", &B::ExpectedCacheHitRate, &M::ExpectedCacheHitRate),
      measure("cache_hits", &B::CacheHits, &M::CacheHits),
      measure("cache_queries", &B::CacheQueries, &M::CacheQueries),
      measure("measurement_duration_seconds", &B::MeasurementDurationSeconds, nullptr),
      measure("steady_state_duration_seconds", &B::SteadyStateDurationSeconds,
              &M::SteadyStateDurationSeconds),
      measure("workload_seed", &B::WorkloadSeed, &M::WorkloadSeed),
      measure("workload_corpus_version", &B::WorkloadCorpusVersion, &M::WorkloadCorpusVersion),
      measure("workload_corpus_sha256", &B::WorkloadCorpusSHA256, &M::WorkloadCorpusSHA256),
      measure("workload_generator_version", &B::WorkloadGeneratorVersion,
              &M::WorkloadGeneratorVersion),
      measure("prompt_trace_sha256", &B::PromptTraceSHA256, &M::PromptTraceSHA256),
      measure("inference_protocol", &B::InferenceProtocol, &M::InferenceProtocol),
      measure("quick_test", &B::QuickTest, nullptr),
      measure("winner_validated", &B::WinnerValidated, &M::WinnerValidated),
  };
}

}  // namespace detail

inline constexpr auto kBenchmarkFields = detail::benchmarkFields();

// Copies every measured field of m into b as it is; what the benchmark derives
// or sets itself is left to the caller.
inline void copyMeasured(const Metrics& m, Benchmark& b) {
  forEachField(kBenchmarkFields, [&](const auto& f) {
    if (f.measured != nullptr) b.*f.member = m.*f.measured;
  });
}

}  // namespace korvanta::result
