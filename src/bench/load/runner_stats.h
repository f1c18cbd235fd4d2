// The statistics of one workload run: every latency, throughput and cache
// figure the product reports is defined here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/input/metrics.h"
#include "bench/load/completion.h"

namespace korvanta::bench {

// Nearest rank: 0 for no values; else the value at ceil(p/100 * n) - 1 of the
// sorted list (clamped), in milliseconds.
double durationPercentileMS(std::vector<std::chrono::nanoseconds> values, double p);

// Per-sample time per output token after the first: only samples with more
// than one output token and TTFT < latency; only positive values.
std::vector<std::chrono::nanoseconds> tpotValues(const std::vector<completionSample>& samples);
double averageTPOTMS(const std::vector<completionSample>& samples);
double tpotPercentileMS(const std::vector<completionSample>& samples, double p);
double ttftPercentileMS(const std::vector<completionSample>& samples, double p);
double latencyPercentileMS(const std::vector<completionSample>& samples, double p);

// Most requests in flight at once; a request ending exactly when another
// starts does not overlap it.
int peakConcurrency(const std::vector<completionSample>& samples);

// Largest number of output tokens whose pieces arrived within one whole Unix
// second. steadyToUnix maps the samples' steady-clock readings to Unix time.
double peakOutputTokensPerSecond(const std::vector<completionSample>& samples,
                                 std::chrono::nanoseconds steadyToUnix);
// As above, with the offset between the two clocks right now.
double peakOutputTokensPerSecond(const std::vector<completionSample>& samples);

struct SteadyStateResult {
  double TokensPerSecond = 0;
  double DurationSeconds = 0;
};
// Output rate inside the longest window in which at least 95% of the workers
// (or of the samples, when fewer) had a request in flight.
SteadyStateResult steadyStateThroughput(const std::vector<completionSample>& samples, int workers);

// Everything a run observed besides its samples.
struct WorkloadObservation {
  int Workers = 1;
  int MaxOutputTokens = 0;
  int FailedRequests = 0;
  double ElapsedSeconds = 0;
  std::string Profile;  // as given; blank means "natural"
  std::uint64_t Seed = 0;
  std::string PromptTraceSHA256;
  PrefixCacheCounters CountersBefore;
  PrefixCacheCounters CountersAfter;
  double SystemPowerWatts = 0;
  double GPUPowerWatts = 0;
  double MaxTTFTP95MS = 0;
  double MaxLatencyP95MS = 0;
};

// The most prompt tokens a trial's requests can have put through the
// server's prefix-cache counters: the input tokens of its samples, its failed
// requests at the samples' average, and, where the input was estimated from
// words, kTokensPerEstimatedWord tokens a word. A counter delta above it is
// not a measurement.
inline constexpr double kTokensPerEstimatedWord = 4;
double cacheCounterBound(std::int64_t totalInputTokens, double samples, int failedRequests,
                         bool inputEstimated);

// An open-loop request sent more than this after it was due started late.
inline constexpr std::chrono::milliseconds kLateStart{10};
struct OpenLoopFigures {
  // Requests sent per second, over the span from the first send to the last.
  double AchievedRequestRate = 0;
  int LateRequests = 0;
  double MaxLatenessMS = 0;
};
// due: each request's offset from start; sentAt: when each went out, if it did.
OpenLoopFigures openLoopFigures(
    const std::vector<std::chrono::nanoseconds>& due, CompletionClock::time_point start,
    const std::vector<std::optional<CompletionClock::time_point>>& sentAt);

// The Metrics record of a run with at least one sample.
Metrics summarizeWorkload(const std::vector<completionSample>& samples,
                          const WorkloadObservation& obs);

}  // namespace korvanta::bench
