// The measurement, described once. A workload run fills a `Benchmark` (the
// benchmark calls it Metrics); the benchmark adds its stand-ins and limits and
// keeps it as the result's block, which is written and read as JSON, stored in
// the database and sent in reports. `kBenchmarkFields` is the one list of its
// fields: JSON key and order, the omit-when-empty rule, and whether the field is
// also a column of the stored row. Both JSON directions, the store's columns and
// their tests walk this table; the build fails while a member has no row.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>

#include "result/fields.h"
#include "result/result.h"

namespace korvanta::result {

// Whether a field is also a column of the stored row (named by its key), for
// the leaderboard to filter and sort on without reading the documents.
enum class Column { None, Stored };

// One row of the measurement's table.
template <typename T>
struct MeasureField {
  const char* key;
  T Benchmark::*member;
  Emit emit = Emit::OmitEmpty;
  Column column = Column::None;
};

namespace detail {

constexpr auto benchmarkFields() {
  using B = Benchmark;
  constexpr Emit kAlways = Emit::Always;
  constexpr Emit kOmit = Emit::OmitEmpty;
  constexpr Column kStored = Column::Stored;
  // In JSON key order.
  return std::tuple{
      MeasureField{"scenario", &B::Scenario, kAlways, kStored},
      MeasureField{"workload_profile", &B::WorkloadProfile},
      MeasureField{"tokens_per_second", &B::TokensPerSecond, kAlways, kStored},
      MeasureField{"input_tokens_per_second", &B::InputTokensPerSecond},
      MeasureField{"total_tokens_per_second", &B::TotalTokensPerSecond},
      MeasureField{"steady_state_tokens_per_second", &B::SteadyStateTokensPerSecond},
      MeasureField{"requests_per_second", &B::RequestsPerSecond, kOmit, kStored},
      MeasureField{"goodput_requests_per_second", &B::GoodputRequestsPerSecond},
      MeasureField{"ttft_slo_ms", &B::TTFTSLOMS},
      MeasureField{"latency_slo_ms", &B::LatencySLOMS},
      MeasureField{"peak_output_tokens_per_second", &B::PeakOutputTokensPerSecond},
      MeasureField{"system_power_watts_avg", &B::SystemPowerWattsAvg},
      MeasureField{"gpu_power_watts_avg", &B::GPUPowerWattsAvg},
      MeasureField{"time_to_first_token_ms", &B::TimeToFirstTokenMS, kOmit, kStored},
      MeasureField{"time_to_first_token_p50_ms", &B::TimeToFirstTokenP50MS},
      MeasureField{"time_to_first_token_p95_ms", &B::TimeToFirstTokenP95MS},
      MeasureField{"tpot_mean_ms", &B::TPOTMeanMS},
      MeasureField{"tpot_p50_ms", &B::TPOTP50MS},
      MeasureField{"tpot_p95_ms", &B::TPOTP95MS},
      MeasureField{"tpot_p99_ms", &B::TPOTP99MS},
      MeasureField{"itl_mean_ms", &B::ITLMeanMS},
      MeasureField{"itl_p50_ms", &B::ITLP50MS},
      MeasureField{"itl_p95_ms", &B::ITLP95MS},
      MeasureField{"stream_chunk_latency_mean_ms", &B::StreamChunkLatencyMeanMS},
      MeasureField{"stream_chunk_latency_p50_ms", &B::StreamChunkLatencyP50MS},
      MeasureField{"stream_chunk_latency_p95_ms", &B::StreamChunkLatencyP95MS},
      MeasureField{"latency_mean_ms", &B::LatencyMeanMS},
      MeasureField{"latency_p50_ms", &B::LatencyP50MS, kOmit, kStored},
      MeasureField{"latency_p95_ms", &B::LatencyP95MS, kOmit, kStored},
      MeasureField{"latency_p99_ms", &B::LatencyP99MS},
      MeasureField{"prompt_tokens", &B::PromptTokens},
      MeasureField{"input_tokens", &B::InputTokens, kOmit, kStored},
      MeasureField{"total_input_tokens", &B::TotalInputTokens},
      MeasureField{"cached_prompt_tokens", &B::CachedPromptTokens},
      MeasureField{"total_cached_prompt_tokens", &B::TotalCachedPromptTokens},
      MeasureField{"cached_prompt_tokens_observed", &B::CachedPromptTokensObserved},
      MeasureField{"output_tokens", &B::OutputTokens, kOmit, kStored},
      MeasureField{"total_output_tokens", &B::TotalOutputTokens},
      MeasureField{"max_output_tokens", &B::MaxOutputTokens},
      MeasureField{"temperature", &B::Temperature, kAlways},
      MeasureField{"input_tokens_estimated", &B::InputTokensEstimated},
      MeasureField{"output_tokens_estimated", &B::OutputTokensEstimated},
      MeasureField{"tokens_per_second_estimated", &B::TokensPerSecondEstimated},
      MeasureField{"peak_throughput_estimated", &B::PeakThroughputEstimated},
      MeasureField{"steady_throughput_estimated", &B::SteadyThroughputEstimated},
      MeasureField{"concurrency", &B::Concurrency, kOmit, kStored},
      MeasureField{"peak_concurrency", &B::PeakConcurrency},
      MeasureField{"repetitions", &B::Repetitions, kOmit, kStored},
      MeasureField{"successful_requests", &B::SuccessfulRequests},
      MeasureField{"failed_requests", &B::FailedRequests},
      MeasureField{"timeout_requests", &B::TimeoutRequests},
      MeasureField{"failure_rate", &B::FailureRate},
      MeasureField{"arrivals", &B::Arrivals},
      MeasureField{"offered_request_rate", &B::OfferedRequestRate},
      MeasureField{"achieved_request_rate", &B::AchievedRequestRate},
      MeasureField{"max_concurrency", &B::MaxConcurrency},
      MeasureField{"late_requests", &B::LateRequests},
      MeasureField{"max_lateness_ms", &B::MaxLatenessMS},
      MeasureField{"cache_hit_rate", &B::CacheHitRate},
      MeasureField{"expected_cache_hit_rate", &B::ExpectedCacheHitRate},
      MeasureField{"cache_hits", &B::CacheHits},
      MeasureField{"cache_queries", &B::CacheQueries},
      MeasureField{"measurement_duration_seconds", &B::MeasurementDurationSeconds},
      MeasureField{"steady_state_duration_seconds", &B::SteadyStateDurationSeconds},
      MeasureField{"workload_seed", &B::WorkloadSeed},
      MeasureField{"workload_corpus_version", &B::WorkloadCorpusVersion},
      MeasureField{"workload_corpus_sha256", &B::WorkloadCorpusSHA256},
      MeasureField{"workload_generator_version", &B::WorkloadGeneratorVersion},
      MeasureField{"prompt_trace_sha256", &B::PromptTraceSHA256},
      MeasureField{"inference_protocol", &B::InferenceProtocol},
      MeasureField{"quick_test", &B::QuickTest},
      MeasureField{"winner_validated", &B::WinnerValidated},
      MeasureField{"server_counters", &B::ServerCounters},
  };
}

}  // namespace detail

inline constexpr auto kBenchmarkFields = detail::benchmarkFields();

// A column holds one text or number; a nested record stays in the document.
template <typename T>
inline constexpr bool kStorableColumn = std::is_arithmetic_v<T> || std::is_same_v<T, std::string>;

namespace detail {
constexpr bool storedRowsAreScalar() {
  bool ok = true;
  forEachField(kBenchmarkFields, [&](const auto& f) {
    using T = std::remove_cvref_t<decltype(Benchmark{}.*f.member)>;
    ok = ok && (f.column != Column::Stored || kStorableColumn<T>);
  });
  return ok;
}
}  // namespace detail
static_assert(detail::storedRowsAreScalar());

}  // namespace korvanta::result
