/*
 * Reduces the samples of a run to its reported figures. summarizeWorkload makes one pass for sums,
 * flags and stream gaps, then calls helpers that walk the samples again and share no state. The
 * percentiles end in durationPercentileMS, while peak concurrency and steady-state throughput both
 * replay the sorted events of flightEvents. Durations are held in nanoseconds until a last step
 * divides them into milliseconds or seconds. openLoopFigures stands apart: it compares planned
 * with actual send times and feeds nothing into summarizeWorkload.
 */
#include "bench/load/runner_stats.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "bench/load/workload.h"
#include "core/strings.h"
#include "domain/workload_profile.h"

namespace korvanta::bench {
namespace {

using std::chrono::nanoseconds;
using TimePoint = CompletionClock::time_point;

double toMS(nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// A step in the number of requests in flight; the running sum of delta in sorted order is that
// number.
struct Event {
  TimePoint at;
  int delta;
};

// +1 at each start, -1 at each finish; at equal times the -1 comes first.
std::vector<Event> flightEvents(const std::vector<completionSample>& samples, bool onlySet) {
  std::vector<Event> ev;
  ev.reserve(samples.size() * 2);
  for (const auto& s : samples) {
    // A time left at the clock's epoch was not set. Kept, an unset start would open a window
    // reaching back to the epoch.
    if (onlySet && (s.StartedAt == TimePoint{} || s.FinishedAt == TimePoint{})) continue;
    ev.push_back({s.StartedAt, +1});
    ev.push_back({s.FinishedAt, -1});
  }
  // Comparing delta as well makes a request that ends at 5 s and one that starts at 5 s count as 1
  // in flight, not 2.
  std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.delta < b.delta;
  });
  return ev;
}

template <typename F>
double meanMS(const std::vector<completionSample>& samples, F field) {
  if (samples.empty()) return 0;
  double sum = 0;
  // Summing in double avoids integer overflow over many samples; the result becomes milliseconds
  // only at the end.
  for (const auto& s : samples) sum += static_cast<double>(field(s).count());
  return sum / 1e6 / static_cast<double>(samples.size());
}

}  // namespace

// Takes the list by value because it sorts it; callers that are done with theirs move it in.
double durationPercentileMS(std::vector<nanoseconds> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto n = static_cast<long long>(values.size());
  // For 20 values and p = 95 this is ceil(19) - 1 = 18, the 19th smallest. Multiplying before
  // dividing by 100 keeps such cases exact. p = 0 gives -1, which the clamp raises to 0.
  auto idx = static_cast<long long>(std::ceil(p * static_cast<double>(n) / 100.0)) - 1;
  idx = std::clamp<long long>(idx, 0, n - 1);
  return toMS(values[static_cast<size_t>(idx)]);
}

std::vector<nanoseconds> tpotValues(const std::vector<completionSample>& samples) {
  std::vector<nanoseconds> out;
  for (const auto& s : samples) {
    // The first token is covered by TTFT, so one token leaves no interval to measure and would
    // divide by zero below.
    if (s.OutputTokens <= 1 || s.TTFT >= s.Latency) continue;
    // 1100 ms latency, 100 ms TTFT and 101 tokens give 1000 / 100 = 10 ms. The division truncates,
    // so less than 1 ns a token becomes 0 and is dropped.
    nanoseconds v((s.Latency - s.TTFT).count() / (s.OutputTokens - 1));
    if (v.count() > 0) out.push_back(v);
  }
  return out;
}

// A mean of per-request means: a request of 10 tokens weighs as much as one of 1000.
double averageTPOTMS(const std::vector<completionSample>& samples) {
  auto v = tpotValues(samples);
  if (v.empty()) return 0;
  double sum = 0;
  for (auto d : v) sum += static_cast<double>(d.count());
  return sum / 1e6 / static_cast<double>(v.size());
}

double tpotPercentileMS(const std::vector<completionSample>& samples, double p) {
  return durationPercentileMS(tpotValues(samples), p);
}

double ttftPercentileMS(const std::vector<completionSample>& samples, double p) {
  std::vector<nanoseconds> v;
  v.reserve(samples.size());
  // Unlike tpotValues, this filters nothing, so a sample with a zero TTFT pulls the percentile
  // down.
  for (const auto& s : samples) v.push_back(s.TTFT);
  return durationPercentileMS(std::move(v), p);
}

double latencyPercentileMS(const std::vector<completionSample>& samples, double p) {
  std::vector<nanoseconds> v;
  v.reserve(samples.size());
  for (const auto& s : samples) v.push_back(s.Latency);
  return durationPercentileMS(std::move(v), p);
}

int peakConcurrency(const std::vector<completionSample>& samples) {
  int cur = 0, peak = 0;
  // Unset times are kept here: a sample with neither time set adds -1 and then +1 at the epoch,
  // which cancel out.
  for (const auto& e : flightEvents(samples, false)) {
    cur += e.delta;
    peak = std::max(peak, cur);
  }
  return peak;
}

double peakOutputTokensPerSecond(const std::vector<completionSample>& samples,
                                 nanoseconds steadyToUnix) {
  std::map<long long, double> buckets;
  for (const auto& s : samples) {
    // Without chunk times there is nothing to place on the time line, and the share below would
    // divide by zero.
    if (s.ChunkTimes.empty()) continue;
    // A chunk may carry several tokens or none, so the total is spread evenly: 120 tokens in 40
    // chunks count 3 each.
    const double share =
        static_cast<double>(s.OutputTokens) / static_cast<double>(s.ChunkTimes.size());
    for (const auto& t : s.ChunkTimes) {
      const auto unixNS = t.time_since_epoch() + steadyToUnix;
      // Buckets are fixed whole seconds, not a sliding window: a burst from 10.5 s to 11.5 s is
      // split between buckets 10 and 11.
      auto sec = std::chrono::floor<std::chrono::seconds>(unixNS).count();
      buckets[sec] += share;
    }
  }
  double peak = 0;
  for (const auto& [_, v] : buckets) peak = std::max(peak, v);
  return peak;
}

double peakOutputTokensPerSecond(const std::vector<completionSample>& samples) {
  // The offset holds for the moment of this call. A system clock adjusted since the run moves the
  // second boundaries, not the spacing of the chunks.
  const auto offset = std::chrono::system_clock::now().time_since_epoch() -
                      CompletionClock::now().time_since_epoch();
  return peakOutputTokensPerSecond(samples, std::chrono::duration_cast<nanoseconds>(offset));
}

// Sweeps the flight events for the longest stretch with at least k requests in flight, then
// credits each request with the tokens that fall inside it.
SteadyStateResult steadyStateThroughput(const std::vector<completionSample>& samples, int workers) {
  if (samples.empty() || workers <= 0) return {};
  const auto ev = flightEvents(samples, true);
  // ceil(0.95 * n) in integers, so that 0.95 * 20 is exactly 19.
  const long long n = std::min<long long>(static_cast<long long>(samples.size()), workers);
  // n = 32 gives 3139 / 100 = 31, and n = 4 gives 479 / 100 = 4, where a single idle worker ends
  // the window. n is at least 1, so k is too.
  const auto k = static_cast<int>((95 * n + 99) / 100);
  int cur = 0;
  bool open = false;
  TimePoint openAt{}, bestStart{}, bestEnd{};
  nanoseconds best{0};
  for (const auto& e : ev) {
    const int before = cur;
    cur += e.delta;
    // Only the crossing up to k opens a window; further starts leave openAt alone. Every start has
    // its finish, so cur returns to 0 and the last window closes inside the loop.
    if (before < k && cur >= k) {
      open = true;
      openAt = e.at;
    } else if (before >= k && cur < k && open) {
      // The strict comparison keeps the earliest of equally long windows.
      if (e.at - openAt > best) {
        best = e.at - openAt;
        bestStart = openAt;
        bestEnd = e.at;
      }
      open = false;
    }
  }
  const double L = static_cast<double>(best.count()) / 1e9;
  // No window was found, and the rate would divide by zero.
  if (L <= 0) return {};
  double sum = 0;
  for (const auto& s : samples) {
    // Tokens are taken to flow evenly from the first token to the finish. 100 tokens between 2 s
    // and 12 s, with a window from 5 s to 10 s, count as 100 * 5 / 10 = 50.
    const TimePoint first = s.StartedAt + s.TTFT;
    const TimePoint from = std::max(first, bestStart);
    const TimePoint to = std::min(s.FinishedAt, bestEnd);
    const auto overlap = to - from;
    const auto span = s.FinishedAt - first;
    if (overlap.count() > 0 && span.count() > 0) {
      sum += static_cast<double>(s.OutputTokens) * static_cast<double>(overlap.count()) /
             static_cast<double>(span.count());
    }
  }
  return {sum / L, L};
}

double cacheCounterBound(std::int64_t totalInputTokens, double samples, int failedRequests,
                         bool inputEstimated) {
  if (samples <= 0) return 0;
  // Failed requests sent their prompts too; they are taken at the average.
  const double perRequest = static_cast<double>(totalInputTokens) / samples;
  // 1000 input tokens over 10 samples with 2 failures give 100 * 12 = 1200, or 4800 when the input
  // was estimated.
  const double sent = perRequest * (samples + std::max(failedRequests, 0));
  return inputEstimated ? sent * kTokensPerEstimatedWord : sent;
}

OpenLoopFigures openLoopFigures(
    const std::vector<std::chrono::nanoseconds>& due, CompletionClock::time_point start,
    const std::vector<std::optional<CompletionClock::time_point>>& sentAt) {
  OpenLoopFigures f;
  std::optional<CompletionClock::time_point> first, last;
  int sent = 0;
  std::chrono::nanoseconds worst{0};
  // Both lists are indexed by request; entries beyond the shorter one are ignored.
  for (size_t i = 0; i < sentAt.size() && i < due.size(); ++i) {
    if (!sentAt[i]) continue;
    const CompletionClock::time_point at = *sentAt[i];
    ++sent;
    // Requests need not go out in index order, so the span is found by comparing times, not by
    // taking the first and last entry.
    if (!first || at < *first) first = at;
    if (!last || at > *last) last = at;
    // Negative for a request sent early; worst starts at 0, so early sends never lower the
    // maximum. Exactly kLateStart does not count as late.
    const auto late = at - (start + due[i]);
    if (late > kLateStart) ++f.LateRequests;
    worst = std::max<std::chrono::nanoseconds>(worst, late);
  }
  f.MaxLatenessMS = static_cast<double>(worst.count()) / 1e6;
  if (sent > 1 && *last > *first) {
    // n sends span n - 1 intervals: 11 sends over 10 s make 1 request per second. Two distinct
    // instants are needed for a span above zero.
    f.AchievedRequestRate = (sent - 1) / std::chrono::duration<double>(*last - *first).count();
  }
  return f;
}

Metrics summarizeWorkload(const std::vector<completionSample>& samples,
                          const WorkloadObservation& obs) {
  Metrics m;
  const auto D = static_cast<double>(samples.size());
  // A zero elapsed time is taken as 1 ms so that the rates stay finite.
  const double E = obs.ElapsedSeconds == 0 ? 0.001 : obs.ElapsedSeconds;
  std::int64_t sumIn = 0, sumOut = 0;
  bool inEst = false, outEst = false, allCachedObserved = true, anyImage = false;
  bool sameProtocol = true;
  std::int64_t within = 0;
  std::vector<nanoseconds> gaps;
  for (const auto& s : samples) {
    sumIn = addTokens(sumIn, s.InputTokens);
    sumOut = addTokens(sumOut, s.OutputTokens);
    // One estimated sample marks the whole sum as estimated, whereas the cached counts are
    // observed only if every sample observed them.
    inEst |= s.InputEstimated;
    outEst |= s.OutputEstimated;
    allCachedObserved &= s.CachedTokensObserved;
    anyImage |= s.Multimodal;
    sameProtocol &= s.Protocol == samples.front().Protocol;
    // A limit of 0 or less is no limit. Despite the P95 in the names, the limits are applied to
    // each request by itself, and goodput counts those that meet both.
    const bool ttftOK = obs.MaxTTFTP95MS <= 0 || toMS(s.TTFT) <= obs.MaxTTFTP95MS;
    const bool latOK = obs.MaxLatencyP95MS <= 0 || toMS(s.Latency) <= obs.MaxLatencyP95MS;
    within += (ttftOK && latOK) ? 1 : 0;
    gaps.insert(gaps.end(), s.ChunkLatencies.begin(), s.ChunkLatencies.end());
  }

  m.Scenario = "balanced_generation";
  m.WorkloadProfile =
      core::trim(obs.Profile).empty()
          ? std::string(domain::workloadProfileName(domain::WorkloadProfile::Natural))
          : obs.Profile;
  // These rates divide by the whole elapsed time, ramp-up and tail included; the steady-state pair
  // below covers only its window.
  m.TokensPerSecond = static_cast<double>(sumOut) / E;
  m.InputTokensPerSecond = static_cast<double>(sumIn) / E;
  m.TotalTokensPerSecond = (static_cast<double>(sumOut) + static_cast<double>(sumIn)) / E;
  const auto steady = steadyStateThroughput(samples, obs.Workers);
  m.SteadyStateTokensPerSecond = steady.TokensPerSecond;
  m.SteadyStateDurationSeconds = steady.DurationSeconds;
  m.RequestsPerSecond = D / E;
  m.GoodputRequestsPerSecond = static_cast<double>(within) / E;
  m.PeakOutputTokensPerSecond = peakOutputTokensPerSecond(samples);
  m.SystemPowerWattsAvg = obs.SystemPowerWatts;
  m.GPUPowerWattsAvg = obs.GPUPowerWatts;

  m.TimeToFirstTokenMS = meanMS(samples, [](const completionSample& s) { return s.TTFT; });
  m.TimeToFirstTokenP50MS = ttftPercentileMS(samples, 50);
  m.TimeToFirstTokenP95MS = ttftPercentileMS(samples, 95);
  m.TPOTMeanMS = averageTPOTMS(samples);
  m.TPOTP50MS = tpotPercentileMS(samples, 50);
  m.TPOTP95MS = tpotPercentileMS(samples, 95);
  m.TPOTP99MS = tpotPercentileMS(samples, 99);
  // Gaps of all requests are pooled, so long streams weigh more than short ones.
  if (!gaps.empty()) {
    double sum = 0;
    for (auto g : gaps) sum += static_cast<double>(g.count());
    m.StreamChunkLatencyMeanMS = sum / 1e6 / static_cast<double>(gaps.size());
    m.StreamChunkLatencyP50MS = durationPercentileMS(gaps, 50);
    // Moves gaps away, so this has to stay its last use.
    m.StreamChunkLatencyP95MS = durationPercentileMS(std::move(gaps), 95);
  }
  m.LatencyMeanMS = meanMS(samples, [](const completionSample& s) { return s.Latency; });
  m.LatencyP50MS = latencyPercentileMS(samples, 50);
  m.LatencyP95MS = latencyPercentileMS(samples, 95);
  m.LatencyP99MS = latencyPercentileMS(samples, 99);

  bool countersFound = obs.CountersBefore.Found && obs.CountersAfter.Found;
  // A counter that fell between the readings counts as no growth.
  double hits = countersFound ? std::max(0.0, obs.CountersAfter.Hits - obs.CountersBefore.Hits) : 0;
  double queries =
      countersFound ? std::max(0.0, obs.CountersAfter.Queries - obs.CountersBefore.Queries) : 0;
  // Counters that moved further than this trial's prompts could move them
  // were reset, counted other clients or count something else: the trial
  // did not measure them.
  const double bound = cacheCounterBound(sumIn, D, obs.FailedRequests, inEst);
  if (countersFound && (hits > bound || queries > bound)) {
    countersFound = false;
    hits = queries = 0;
  }
  // Runs after the bound check so that rejected counter values reach it as 0.
  const std::int64_t totalCached = totalCachedPromptTokens(samples, sumIn, hits, queries);

  m.PromptTokens = 512;
  m.InputTokens = tokensFromDouble(core::roundTo(static_cast<double>(sumIn) / D, 0));
  m.TotalInputTokens = sumIn;
  // An integer division, which truncates and needs at least one sample; the input and output means
  // are rounded instead.
  m.CachedPromptTokens = totalCached / static_cast<std::int64_t>(samples.size());
  m.TotalCachedPromptTokens = totalCached;
  m.CachedPromptTokensObserved = countersFound || allCachedObserved;
  m.OutputTokens = tokensFromDouble(core::roundTo(static_cast<double>(sumOut) / D, 0));
  m.TotalOutputTokens = sumOut;
  m.MaxOutputTokens = obs.MaxOutputTokens;
  m.InputTokensEstimated = inEst;
  m.OutputTokensEstimated = outEst;
  m.TokensPerSecondEstimated = outEst;
  // Peak and steady figures spread tokens evenly over chunks or time, so they are estimates even
  // where the token counts are exact.
  m.PeakThroughputEstimated = true;
  m.SteadyThroughputEstimated = true;

  m.Concurrency = obs.Workers;
  m.PeakConcurrency = peakConcurrency(samples);
  m.Repetitions = static_cast<int>(samples.size());
  m.FailedRequests = obs.FailedRequests;
  // Samples are the successes: 18 of them and 2 failures give 2 / 20 = 0.1.
  m.FailureRate = static_cast<double>(obs.FailedRequests) / (D + obs.FailedRequests);

  // Accepted server counters take precedence; otherwise the rate is the cached share of the input
  // tokens. With neither, the field keeps its default.
  if (queries > 0) {
    m.CacheHitRate = hits / queries;
  } else if (sumIn > 0) {
    m.CacheHitRate = static_cast<double>(totalCached) / static_cast<double>(sumIn);
  }
  m.ExpectedCacheHitRate = expectedCacheHitRate(obs.Profile);
  m.CacheHits = hits;
  m.CacheQueries = queries;

  m.WorkloadSeed = static_cast<std::int64_t>(obs.Seed);
  m.WorkloadCorpusVersion = std::string(WorkloadCorpusVersion);
  m.WorkloadGeneratorVersion = std::string(WorkloadGeneratorVersion);
  m.WorkloadCorpusSHA256 = promptCorpusSHA256();
  m.PromptTraceSHA256 = obs.PromptTraceSHA256;
  // A run that mixed protocols has no single name to report, so the field is left as it was.
  if (sameProtocol && !samples.empty()) {
    m.InferenceProtocol = std::string(completionProtocolName(samples.front().Protocol, anyImage));
  }
  return m;
}

}  // namespace korvanta::bench
