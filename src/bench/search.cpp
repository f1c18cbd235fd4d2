/*
 * Finds the client concurrency at which a running server gives the best throughput within the
 * latency limits. searchProfileConcurrency drives it: a warm-up run when a winner will be picked,
 * then the coarse sweep, then for a search the binary refinement, which ends by repeating close
 * candidates. Each workload run passes through measureAt, which stamps the level onto the result,
 * and levels are compared by measurementScore. Nothing is kept between calls; limits, mode, log
 * writer and cancellation all travel in the Input. Failures inside a sweep or refinement end that
 * phase but keep what was already measured.
 */
#include "bench/search.h"

#include <algorithm>
#include <expected>
#include <utility>

#include "bench/parallel.h"
#include "core/ansi.h"
#include "core/null_stream.h"
#include "core/strings.h"

namespace korvanta::bench {

namespace {

std::string levelList(const std::vector<int>& levels) {
  std::vector<std::string> items;
  for (int c : levels) items.push_back(std::to_string(c));
  return core::formatList(items);
}

// One run at concurrency c under a spinner labelled with the phase.
core::Result<Metrics> measureAt(const std::string& endpoint, const WorkloadFunc& run,
                                const Input& in, int c, bool search, std::string_view phase,
                                const benchLogger& log) {
  // The caller's input stays untouched, since later levels and the limit checks read it again;
  // only this copy carries the level and the run size.
  Input req = in;
  req.Metrics.Concurrency = c;
  req.SearchMode = search;
  auto stopSpinner = log.Progress(workloadProgressLabel(phase, c, in.StartCommand));
  auto res = run(endpoint, req);
  stopSpinner();
  // Later steps identify a measurement by this field: it breaks ties, bounds the binary interval
  // and keys the measured table. It is therefore set here and not left to the workload.
  if (res) res->Concurrency = c;
  return res;
}

void recordTrial(const TrialRecorder& record, std::string_view phase,
                 const core::Result<Metrics>& res, int c) {
  // An empty recorder is allowed, as adaptiveConcurrencySearch defaults to one; calling an empty
  // std::function would throw.
  if (!record) return;
  if (res) {
    record(phase, std::nullopt, *res);
    return;
  }
  // A failed run still leaves a trial: the error plus metrics in which only the concurrency is
  // filled in.
  Metrics failed;
  failed.Concurrency = c;
  record(phase, res.error(), failed);
}

void logResult(const benchLogger& log, const Metrics& m) {
  log.Detailf("[DETAIL] Result: {:.2f} tokens/s (TTFT P95: {:.2f} ms, Latency P95: {:.2f} ms)\n",
              m.TokensPerSecond, m.TimeToFirstTokenP95MS, m.LatencyP95MS);
}

bool ttftViolated(const Metrics& m, const Input& in) {
  // A limit of zero or below switches the check off. With a limit of 200 ms, 200 passes and 200.01
  // violates.
  return in.MaxTTFTP95MS > 0 && in.MaxTTFTP95MS < m.TimeToFirstTokenP95MS;
}
bool latencyViolated(const Metrics& m, const Input& in) {
  return in.MaxLatencyP95MS > 0 && in.MaxLatencyP95MS < m.LatencyP95MS;
}

// Every level ran and the last, highest one was the best: the sweep stopped
// at its ceiling, not at the server's limit.
bool reachedRisingCeiling(const CoarseSweep& sweep, const std::vector<int>& levels) {
  // The size comparison rules out sweeps cut short by a latency limit or by falling throughput.
  // Levels 1, 2, 4, 8 scoring 50, 90, 160, 240 qualify; if 8 only tied with 4, the best would stay
  // at 4 and the sweep would not count as still rising.
  return levels.size() > 1 && !sweep.failed && sweep.measurements.size() == levels.size() &&
         sweep.best && sweep.best->Concurrency == levels.back() &&
         measurementScore(*sweep.best) > 0;
}

// Higher score wins; on a tie the lower concurrency.
bool betterThan(const Metrics& a, const Metrics& b) {
  const double sa = measurementScore(a), sb = measurementScore(b);
  return sa > sb || (sa == sb && a.Concurrency < b.Concurrency);
}

}  // namespace

benchLogger inputLogger(const Input& in) {
  return benchLogger(in.LogWriter ? *in.LogWriter : core::nullStream(),
                     in.LogMode == LogMode::Detail);
}

double measurementScore(const Metrics& m) {
  // Both conditions must hold, so a steady rate of 0 falls back to the overall rate. Code that
  // wants a score of 0 has to clear both rates, as the binary refinement does for levels over a
  // limit.
  if (m.SteadyStateDurationSeconds >= 2 && m.SteadyStateTokensPerSecond > 0) {
    return m.SteadyStateTokensPerSecond;
  }
  return m.TokensPerSecond;
}

bool violatesSLO(const Metrics& m, const Input& in) {
  return ttftViolated(m, in) || latencyViolated(m, in);
}

bool searchMode(const Input& in) { return in.AdaptiveConcurrency && !in.QuickTest; }

std::vector<int> fixedConcurrencyLevels(const Input& in) {
  std::vector<int> levels;
  for (int c : in.FixedConcurrencies) {
    if (c >= 1) levels.push_back(c);
  }
  // std::unique only drops neighbouring duplicates, so the sort has to come first: 8, 0, 4, 8
  // becomes 4, 8. Ascending order also lets the sweep's strict comparison keep the lower level on
  // a tie.
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  return levels;
}

bool validatesWinner(const Input& in) {
  return !in.QuickTest && (searchMode(in) || !fixedConcurrencyLevels(in).empty());
}

std::vector<int> doublingConcurrencies(int ceiling) {
  if (ceiling < 2) return {1};
  std::vector<int> levels;
  // The counter is wider than int because the doubling goes one step past the ceiling; for
  // ceilings from 2^30 up that step would overflow an int. A ceiling of 12 gives 1, 2, 4, 8 and
  // then 12 from the line below.
  for (long long c = 1; c <= ceiling; c *= 2) levels.push_back(static_cast<int>(c));
  if (levels.back() != ceiling) levels.push_back(ceiling);
  return levels;
}

std::vector<int> computeDynamicConcurrencies(const hardware::Host& host) {
  // Two GPUs give a ceiling of 64. Without GPUs, 16 cores give 32, and an unknown core count is
  // taken as 4, giving 1, 2, 4, 8.
  return doublingConcurrencies(host.GPUCount > 0 ? 32 * host.GPUCount
                                                 : 2 * (host.CPUCores > 0 ? host.CPUCores : 4));
}

std::vector<int> coarseConcurrencyLevels(const serverConfig& profile, const Input& in) {
  const benchLogger log = inputLogger(in);
  // The fixed list is looked at before anything else, so it also applies in a quick test and
  // ignores MaxConcurrency.
  if (auto fixed = fixedConcurrencyLevels(in); !fixed.empty()) {
    log.Detailf("[DETAIL] Fixed concurrency levels for {}: {}\n", profile.Name, levelList(fixed));
    return fixed;
  }
  if (in.QuickTest) return {1};
  // A ceiling the user gave wins over this host's size and the engine's own
  // limit: the server being loaded may be far bigger than the machine loading it.
  const bool userCeiling = in.MaxConcurrency >= 1;
  std::vector<int> levels =
      userCeiling ? doublingConcurrencies(in.MaxConcurrency) : computeDynamicConcurrencies(in.Host);
  if (!searchMode(in)) return levels;
  // Only a search takes the profile's limit, and it replaces the host's levels whether it is lower
  // or higher. A limit of 100 gives 1, 2, 4, 8, 16, 32, 64, 100.
  if (!userCeiling && profile.MaxConcurrency >= 1) {
    levels = doublingConcurrencies(profile.MaxConcurrency);
  }
  log.Detailf("[DETAIL] Coarse concurrency levels for {}: {}\n", profile.Name, levelList(levels));
  return levels;
}

core::Status warmUpEngine(const std::string& endpoint, const WorkloadFunc& run, const Input& in) {
  const benchLogger log = inputLogger(in);
  log.Detailln("[DETAIL] Warming up inference engine");
  // Runs with the search's size, like the measurements that follow. The result is dropped and no
  // trial is recorded, so the slow first run cannot enter any comparison.
  auto res = measureAt(endpoint, run, in, 1, true, "warmup", log);
  if (!res) {
    log.Essentialf("[!] Warm-up failed: {}; skipping profile\n", res.error());
    return core::fail(res.error());
  }
  return {};
}

core::Result<CoarseSweep> runCoarseSweep(const std::string& endpoint,
                                         const std::vector<int>& levels, const WorkloadFunc& run,
                                         const Input& in, const TrialRecorder& record) {
  const benchLogger log = inputLogger(in);
  const bool fixed = !fixedConcurrencyLevels(in).empty();
  // A fixed list is not searched, but it picks a winner to validate like a
  // search does, so its runs have the search's size.
  const bool search = searchMode(in) && !fixed;
  const bool searchRuns = fixed ? !in.QuickTest : search;
  CoarseSweep sweep;
  // Counts consecutive levels clearly below the best so far; one level that holds up resets it to
  // 0.
  int declines = 0;
  for (int c : levels) {
    // Checked before each level, so a cancelled run starts no further workload.
    if (auto err = in.Ctx.err()) return core::fail(*err);
    log.Detailf("[DETAIL] Testing concurrency {} (coarse)\n", c);
    auto res = measureAt(endpoint, run, in, c, searchRuns, "coarse", log);
    recordTrial(record, "coarse", res, c);
    if (!res) {
      log.Essentialf("[!] Workload failed at concurrency {}: {}\n", c, res.error());
      if (isResourceExhaustion(res.error())) {
        log.Essentialln("[SYSTEM] Concurrency exhausted engine memory; keeping prior results");
      }
      // Levels already measured stay in the sweep, so the profile still has a result. The flag
      // keeps the caller from refining towards a level that just failed.
      sweep.failed = true;
      break;
    }
    const Metrics& m = *res;
    logResult(log, m);
    if (search && violatesSLO(m, in)) {
      logSLOViolation(m, in);
      log.Essentialln("[SYSTEM] Stopping this sweep at the configured latency limit");
      // A violating level is dropped unless it is the first. Then it is kept as the only
      // measurement, so there is something to report, and the refinement hands a single
      // measurement back unchanged.
      if (sweep.measurements.empty()) {
        sweep.measurements.push_back(m);
        sweep.best = m;
      }
      break;
    }
    const double score = measurementScore(m);
    const double bestScore = sweep.best ? measurementScore(*sweep.best) : 0;
    // With a best of 100, scores of 94 and then 90 count 1 and 2 and end a search; 94 followed by
    // 96 starts again from 0, because 96 is within 5% of the best. The count is kept for fixed
    // lists too, but does not stop them.
    declines = bestScore > 0 && score < 0.95 * bestScore ? declines + 1 : 0;
    sweep.measurements.push_back(m);
    // A best of 0 is replaced by whatever comes next, even another 0.
    bool better = !sweep.best || score > bestScore || bestScore == 0;
    if (fixed) {
      const bool within = !violatesSLO(m, in);
      if (!within) logSLOViolation(m, in);
      // When exactly one of the two levels keeps the limits, that one wins whatever the scores:
      // 100 tokens/s within the limits beats 140 outside them. When both keep them or both break
      // them, the score decides.
      if (sweep.best && within != !violatesSLO(*sweep.best, in)) better = within;
    }
    if (better) sweep.best = m;
    if (search && declines > 1) {
      log.Detailf(
          "[DETAIL] Throughput declined by more than {:.0f}% twice; coarse interval found\n", 5.0);
      break;
    }
  }
  return sweep;
}

core::Result<Metrics> adaptiveConcurrencySearch(const core::Context& ctx,
                                                const std::string& endpoint,
                                                const std::vector<Metrics>& coarse,
                                                const WorkloadFunc& run, const Input& in,
                                                const TrialRecorder& record) {
  if (coarse.empty()) return Metrics{};
  const benchLogger log = inputLogger(in);

  MeasuredTable measured;
  // The coarse results seed the table, so the refinement does not run those levels a second time.
  for (const Metrics& m : coarse) measured.emplace(m.Concurrency, m);
  size_t i = 0;
  for (size_t k = 1; k < coarse.size(); ++k) {
    if (betterThan(coarse[k], coarse[i])) i = k;
  }
  if (coarse.size() == 1) return coarse[0];

  // The peak lies between the best level and whichever neighbour held up better.
  size_t neighbour = 1;
  // For scores of 100 at 4, 180 at 8 and 150 at 16, the best is 8 and 16 is the better neighbour,
  // giving the interval [8,16]. Equal neighbours choose the higher side. If the first level is
  // best, its only neighbour is the second.
  if (i > 0) {
    neighbour = i - 1;
    if (i + 1 < coarse.size() &&
        measurementScore(coarse[i + 1]) >= measurementScore(coarse[i - 1])) {
      neighbour = i + 1;
    }
  }
  int lo = std::min(coarse[i].Concurrency, coarse[neighbour].Concurrency);
  int hi = std::max(coarse[i].Concurrency, coarse[neighbour].Concurrency);
  log.Detailf("[DETAIL] Coarse peak at concurrency {}; binary interval [{},{}]\n",
              coarse[i].Concurrency, lo, hi);

  Metrics best = coarse[i];
  // Unavailable carries the context's error after cancellation, else nothing.
  using Unavailable = std::unexpected<std::optional<core::Error>>;
  // Returns a cached or fresh measurement and updates best as it goes. The error has two meanings
  // that callers must keep apart: an engaged optional is a cancellation and fails the search, an
  // empty one is a failed workload and ends it with the best result so far.
  auto measure = [&](int c) -> std::expected<Metrics, std::optional<core::Error>> {
    if (auto it = measured.find(c); it != measured.end()) return it->second;
    if (auto err = ctx.err()) return Unavailable(*err);
    log.Detailf("[DETAIL] Testing concurrency {} (binary)\n", c);
    auto res = measureAt(endpoint, run, in, c, true, "binary", log);
    recordTrial(record, "binary", res, c);
    if (!res) {
      // Cancellation usually surfaces as a workload error, so the context is asked first;
      // otherwise a cancelled run would pass for a finished search.
      if (auto err = ctx.err()) return Unavailable(*err);
      log.Essentialf("[!] Workload failed at concurrency {}: {}; keeping the best result\n", c,
                     res.error());
      return Unavailable(std::nullopt);
    }
    Metrics m = *res;
    if (violatesSLO(m, in)) {
      // The trial above keeps the real numbers; here it must not win.
      logSLOViolation(m, in);
      // Both rates are cleared because measurementScore falls back from one to the other. With a
      // score of 0 the level cannot replace a positive best, and the interval moves to the lower
      // side when only the upper probe violates.
      m.TokensPerSecond = 0;
      m.SteadyStateTokensPerSecond = 0;
    }
    measured[c] = m;
    logResult(log, m);
    if (betterThan(m, best)) best = m;
    return m;
  };

  // Compares two adjacent levels to see which way throughput climbs, assuming a single peak. For
  // [8,16] it measures 12 and 13: if 13 is better the interval becomes [13,16], otherwise [8,12].
  // A tie keeps the lower half. As mid is below hi, mid + 1 stays inside the interval and each
  // pass shrinks it.
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    auto atMid = measure(mid);
    if (!atMid) {
      if (atMid.error()) return core::fail(*atMid.error());
      return best;
    }
    auto atNext = measure(mid + 1);
    if (!atNext) {
      if (atNext.error()) return core::fail(*atNext.error());
      return best;
    }
    if (measurementScore(*atNext) > measurementScore(*atMid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }

  // Reached only when the interval closed normally; a failed workload returns earlier, without
  // repeats.
  Metrics result = confirmCloseCandidates(endpoint, measured, run, record, in, best);
  log.Detailf("[DETAIL] Binary tuning converged at concurrency {} ({:.2f} tokens/s)\n",
              result.Concurrency, result.TokensPerSecond);
  return result;
}

Metrics confirmCloseCandidates(const std::string& endpoint, const MeasuredTable& measured,
                               const WorkloadFunc& run, const TrialRecorder& record,
                               const Input& in, const Metrics& best) {
  struct Candidate {
    int concurrency;
    double score;
  };
  std::vector<Candidate> candidates;
  for (const auto& [c, m] : measured) {
    // Leaves out levels scored 0, among them the refined ones that broke a latency limit.
    if (double s = measurementScore(m); s > 0) candidates.push_back({c, s});
  }
  // Stable: equal scores keep ascending concurrency.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  // With a top score of 100, a runner-up at 98 leads to repeats, while one at 96 leaves best as it
  // is.
  if (candidates.size() < 2 || candidates[1].score < 0.97 * candidates[0].score) return best;

  const benchLogger log = inputLogger(in);
  log.Detailf("[DETAIL] Candidates are within 3%; repeating concurrency {} and {}\n",
              candidates[0].concurrency, candidates[1].concurrency);
  Metrics result = best;
  // Below any possible average, so the first repeat that succeeds within the limits is taken.
  double bestValue = -1;
  for (size_t k = 0; k < 2; ++k) {
    const Candidate& cand = candidates[k];
    auto res = measureAt(endpoint, run, in, cand.concurrency, true, "confirmation", log);
    recordTrial(record, "confirmation", res, cand.concurrency);
    // A candidate whose repeat fails or breaks a limit is out, however good its first score was.
    // If both drop out, best is returned.
    if (!res || violatesSLO(*res, in)) continue;
    // Scores 100 and 98 with repeats of 94 and 99 average 97 and 98.5, so the second wins. The
    // average only decides; the metrics returned are those of the winner's repeat.
    const double value = (cand.score + measurementScore(*res)) / 2;
    if (value > bestValue || (value == bestValue && cand.concurrency < result.Concurrency)) {
      bestValue = value;
      result = *res;
    }
  }
  return result;
}

void logSLOViolation(const Metrics& m, const Input& in) {
  const benchLogger log = inputLogger(in);
  if (ttftViolated(m, in)) {
    log.Essentialf("[SYSTEM] TTFT P95 {:.2f} ms exceeded limit {:.2f} ms at concurrency {}\n",
                   m.TimeToFirstTokenP95MS, in.MaxTTFTP95MS, m.Concurrency);
  }
  if (latencyViolated(m, in)) {
    log.Essentialf("[SYSTEM] Latency P95 {:.2f} ms exceeded limit {:.2f} ms at concurrency {}\n",
                   m.LatencyP95MS, in.MaxLatencyP95MS, m.Concurrency);
  }
}

void checkAndLogRuntimeCompilationErrors(const core::Error& err, std::ostream& errOut) {
  using core::ansi::kBoldRed;
  using core::ansi::kBoldYellow;
  using core::ansi::kReset;
  const std::string& text = err.message();
  // The two causes are recognised by text in the error message and checked independently, so one
  // error can print both hints, and an error matching neither prints nothing.
  if (core::contains(text, "Python.h")) {
    errOut << "\n"
           << kBoldRed
           << "[ERROR] Engine startup failed due to missing Python development headers "
              "('Python.h') required for runtime CUDA compilation."
           << kReset << "\n"
           << "   " << kBoldYellow
           << "Fix: Please run 'sudo apt-get install -y python3-dev build-essential' (or "
              "'korvanta doctor --auto-fix-deps')."
           << kReset << "\n\n";
  }
  if (core::contains(text, "nvcc") || core::contains(text, "cuda_home")) {
    errOut << "\n"
           << kBoldRed
           << "[ERROR] Engine startup failed because CUDA compiler ('nvcc') or CUDA_HOME was not "
              "found."
           << kReset << "\n";
    for (std::string_view fix : {
             "Fix 1: Export your CUDA directory: 'export CUDA_HOME=/usr/local/cuda-12.2' and "
             "'export PATH=$CUDA_HOME/bin:$PATH'.",
             "Fix 2: Install CUDA toolkit: 'sudo apt-get install -y nvidia-cuda-toolkit'.",
             "Fix 3: Run with 'export FLASHINFER_DISABLE=1' or 'export "
             "VLLM_ATTENTION_BACKEND=FLASH_ATTN' to bypass FlashInfer JIT compilation.",
         }) {
      errOut << "   " << kBoldYellow << fix << kReset << "\n";
    }
    errOut << "\n";
  }
  errOut.flush();
}

core::Result<ProfileSearch> searchProfileConcurrency(const std::string& endpoint,
                                                     const std::vector<int>& levels,
                                                     const WorkloadFunc& run, const Input& in,
                                                     const TrialRecorder& record) {
  const bool fixed = !fixedConcurrencyLevels(in).empty();
  const bool search = searchMode(in) && !fixed;
  ProfileSearch out;
  // Skipped when no winner is picked from the sweep. A warm-up failure is reported through the
  // flag and not as an error, so the caller can tell a skipped profile from a cancelled search.
  if ((search || (fixed && !in.QuickTest)) && !warmUpEngine(endpoint, run, in)) {
    out.warmUpFailed = true;
    return out;
  }
  auto sweep = runCoarseSweep(endpoint, levels, run, in, record);
  if (!sweep) return core::fail(sweep.error());
  out.best = sweep->best;
  // Fixed lists are left out because they take precedence over the maximum concurrency, so raising
  // it would change nothing for them.
  if (!fixed && reachedRisingCeiling(*sweep, levels)) {
    inputLogger(in).Essentialf(
        "[SYSTEM] Throughput was still rising at the concurrency ceiling {}; a higher "
        "--max-concurrency may load the server further\n",
        levels.back());
  }
  // Without a positive rate there is no peak to refine, and the sweep's own best is returned.
  if (search && !sweep->failed && sweep->best && sweep->best->TokensPerSecond > 0) {
    auto refined =
        adaptiveConcurrencySearch(in.Ctx, endpoint, sweep->measurements, run, in, record);
    if (!refined) return core::fail(refined.error());
    out.best = *refined;
  }
  return out;
}

}  // namespace korvanta::bench
