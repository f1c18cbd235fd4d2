/*
 * Runs the workload against a server that is already up, once per offered rate, and keeps the best
 * measurement. The filtered rate list serves two ends: its emptiness decides whether the input
 * asks for this mode at all, and its order drives the sweep. Warm-up comes first, then the rates
 * from low to high, with cancellation checked before each. Results leave by two routes, the
 * recorder for single trials and the returned search for the best one.
 */
#include "bench/rate_sweep.h"

#include <algorithm>
#include <cmath>

#include "bench/load/runner_stats.h"

namespace korvanta::bench {

bool openLoop(const Input& in) { return !requestRateLevels(in).empty(); }

std::vector<double> requestRateLevels(const Input& in) {
  std::vector<double> rates;
  for (double r : in.RequestRates) {
    // The finite test is needed for infinity, which passes the comparison with zero; NaN already
    // fails it.
    if (r > 0 && std::isfinite(r)) rates.push_back(r);
  }
  std::sort(rates.begin(), rates.end());
  // unique drops equal neighbours, so the sort has to come first: 4, 2, 4 becomes 2, 4, 4 and then
  // 2, 4.
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  return rates;
}

core::Result<ProfileSearch> searchProfileRates(const std::string& endpoint, const WorkloadFunc& run,
                                               const Input& in, const TrialRecorder& record) {
  const benchLogger log = inputLogger(in);
  ProfileSearch out;
  // The first rate must not pay for compilation and cache warm-up, nor for
  // finding out which completion protocol the server speaks.
  if (!in.QuickTest && !warmUpEngine(endpoint, run, in)) {
    out.warmUpFailed = true;
    return out;
  }
  const std::string arrivals(toString(in.Arrivals));
  for (double rate : requestRateLevels(in)) {
    if (auto err = in.Ctx.err()) return core::fail(*err);
    log.Detailf("[DETAIL] Offering {:g} requests/s ({} arrivals)\n", rate, arrivals);
    Input req = in;
    req.Metrics.OfferedRequestRate = rate;
    req.SearchMode = false;
    auto stopSpinner = log.Progress(rateProgressLabel(rate, in.StartCommand));
    auto res = run(endpoint, req);
    stopSpinner();
    if (!res) {
      if (record) {
        Metrics failed;
        failed.Arrivals = arrivals;
        failed.OfferedRequestRate = rate;
        failed.MaxConcurrency = std::max(in.MaxConcurrency, 0);
        record("rate", res.error(), failed);
      }
      log.Essentialf("[!] Workload failed at {:g} requests/s: {}\n", rate, res.error());
      break;
    }
    Metrics m = *res;
    m.OfferedRequestRate = rate;
    if (record) record("rate", std::nullopt, m);
    log.Detailf(
        "[DETAIL] Result: {:.2f} tokens/s, {:.2f} requests/s sent (TTFT P95: {:.2f} ms, Latency "
        "P95: {:.2f} ms)\n",
        m.TokensPerSecond, m.AchievedRequestRate, m.TimeToFirstTokenP95MS, m.LatencyP95MS);
    if (m.LateRequests > 0) {
      log.Essentialf(
          "[SYSTEM] {} request(s) at {:g} requests/s went out more than {} ms after they were due "
          "(worst {:.1f} ms); the wait counts in their latency\n",
          m.LateRequests, rate, kLateStart.count(), m.MaxLatenessMS);
    }
    const bool within = !violatesSLO(m, in);
    if (!within) {
      log.Essentialf(
          "[SYSTEM] {:g} requests/s exceeds the latency limits (TTFT P95 {:.2f} ms, latency P95 "
          "{:.2f} ms)\n",
          rate, m.TimeToFirstTokenP95MS, m.LatencyP95MS);
    }
    bool better = !out.best || measurementScore(m) > measurementScore(*out.best);
    // Keeping the latency limits outranks the score: a rate within them scoring 90 replaces a best
    // outside them scoring 120, and the reverse swap is refused.
    if (out.best && within != !violatesSLO(*out.best, in)) better = within;
    if (better) out.best = m;
  }
  return out;
}

}  // namespace korvanta::bench
