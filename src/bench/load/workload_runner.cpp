#include "bench/load/workload_runner.h"

#include <sys/resource.h>

#include <algorithm>

#include "bench/engine/launch_args.h"
#include "bench/engine/readiness.h"
#include "bench/input/log.h"
#include "bench/load/arrival_schedule.h"
#include "bench/load/runner_stats.h"
#include "bench/load/server_counters.h"
#include "core/strings.h"

namespace korvanta::bench {
namespace {

// Every worker holds a connection: make sure the descriptor limit allows it.
void raiseOpenFileLimit(int workers) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t want = static_cast<rlim_t>(workers) * 2 + 256;
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Said once per measurement, not once per request: a server that invents
// usage counts does so for every answer.
void logDisregardedUsage(const Input& in, const std::vector<completionSample>& samples,
                         int maxTokens) {
  const auto n = std::count_if(samples.begin(), samples.end(),
                               [](const completionSample& s) { return s.UsageDisregarded; });
  if (n == 0 || !in.LogWriter) return;
  benchLogger(*in.LogWriter, in.LogMode == LogMode::Detail)
      .Detailf(
          "[DETAIL] The server's usage counts of {} request(s) cannot be true (more output than "
          "max_tokens {}, or output without text); counted the streamed text instead\n",
          n, maxTokens);
}

// How many requests and how many at once. An open loop without a cap gives
// every request a worker of its own, so none ever waits for one.
struct LoadShape {
  WorkloadBudget budget;
  int workers = 1;
  bool open = false;
};

LoadShape loadShape(const Input& in, const WorkloadRunOptions& options) {
  LoadShape s;
  const double rate = in.Metrics.OfferedRequestRate;
  s.open = rate > 0;
  if (!s.open) {
    s.workers = std::max(in.Metrics.Concurrency, 1);
    s.budget = workloadBudget(s.workers, in);
    return s;
  }
  const OpenLoopBudget b = openLoopBudget(rate, in.QuickTest);
  s.budget.Requests = options.Requests > 0 ? options.Requests : b.Requests;
  s.budget.MaxOutputTokens = b.MaxOutputTokens;
  s.workers =
      in.MaxConcurrency >= 1 ? std::min(in.MaxConcurrency, s.budget.Requests) : s.budget.Requests;
  return s;
}

// The open loop's own figures, over the summary of its samples.
void addOpenLoopFigures(Metrics& m, const Input& in, const WorkloadPlan& plan,
                        const WorkloadOutcome& outcome) {
  const OpenLoopFigures f = openLoopFigures(plan.Arrivals, outcome.Start, outcome.SentAt);
  m.Arrivals = std::string(toString(in.Arrivals));
  m.OfferedRequestRate = in.Metrics.OfferedRequestRate;
  m.AchievedRequestRate = f.AchievedRequestRate;
  m.LateRequests = f.LateRequests;
  m.MaxLatenessMS = f.MaxLatenessMS;
  m.MaxConcurrency = in.MaxConcurrency >= 1 ? in.MaxConcurrency : 0;
  // The rate was the setting; how many were on the wire at once is what it
  // came to. PeakConcurrency, from the samples' due times, also counts the
  // requests that were due and still waiting for a worker.
  m.Concurrency = std::max(outcome.PeakInFlight, 1);
}

}  // namespace

core::Result<Metrics> runConcurrentWorkloadWith(const std::string& endpoint, const Input& in,
                                                const WorkloadRunOptions& options) {
  const core::Context& ctx = in.Ctx;
  const LoadShape shape = loadShape(in, options);
  const int W = shape.workers;
  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(workloadRequestTimeout(W, in));

  auto advertised = waitForModels(ctx, timeout, endpoint);
  if (!advertised) return core::fail(advertised.error());
  const std::string configured = requestModelName(in);
  const std::vector<std::string> candidates = {
      configured,      in.LocalModelPath,     in.ModelCacheDir,
      in.Model.HFRepo, in.Model.ModelScopeID, in.Model.ID};
  auto model = selectServedModelName(configured, candidates, *advertised);
  if (!model) return core::fail(model.error());
  if (*model != configured && in.LogWriter) {
    benchLogger(*in.LogWriter, in.LogMode == LogMode::Detail)
        .Detailf(
            "[DETAIL] Inference server advertises model {}; using it instead of configured "
            "model {}\n",
            core::quote(*model), core::quote(configured));
  }

  const WorkloadBudget& budget = shape.budget;
  WorkloadPlan plan;
  plan.Endpoint = endpoint;
  plan.Model = *model;
  plan.Workers = W;
  plan.Requests = budget.Requests;
  plan.MaxOutputTokens = budget.MaxOutputTokens;
  plan.Profile = in.WorkloadProfile;
  plan.Seed = effectiveWorkloadSeed(static_cast<std::uint64_t>(in.Metrics.WorkloadSeed));
  plan.RequestTimeout = timeout;
  plan.HTTPProxyConfigured = options.HTTPProxyConfigured;
  if (shape.open) {
    plan.Arrivals =
        arrivalSchedule(in.Arrivals, in.Metrics.OfferedRequestRate, plan.Requests, plan.Seed);
  }
  raiseOpenFileLimit(W);

  // The "before" reading and the samplers come first and the clock starts
  // last, so that the measured interval holds every request and the counters
  // see none of them early.
  const auto before = readPrefixCacheCounters(ctx, endpoint);
  const ServerCounterWatch serverCounters(ctx, endpoint, domain::parseEngineKind(in.EngineName));
  PowerSampler system =
      options.SystemPower ? options.SystemPower(ctx) : startSystemPowerSampler(ctx);
  PowerSampler gpu = options.GPUPower ? options.GPUPower(ctx) : startNVIDIAPowerSampler(ctx);
  const auto start = std::chrono::steady_clock::now();
  WorkloadOutcome outcome = driveWorkload(ctx, plan);
  const auto end = std::chrono::steady_clock::now();
  const double gpuWatts = gpu.stop();
  const double systemWatts = system.stop();
  const auto after = readPrefixCacheCounters(ctx, endpoint);

  if (auto e = ctx.err()) return core::fail(*e);
  logDisregardedUsage(in, outcome.Samples, plan.MaxOutputTokens);
  if (outcome.Samples.empty()) {
    if (!outcome.Errors.empty()) return core::fail(outcome.Errors.front());
    return core::fail(core::Error("no completion samples collected"));
  }

  WorkloadObservation obs;
  obs.Workers = W;
  obs.MaxOutputTokens = budget.MaxOutputTokens;
  obs.FailedRequests = static_cast<int>(outcome.Errors.size());
  obs.ElapsedSeconds = std::chrono::duration<double>(end - start).count();
  obs.Profile = in.WorkloadProfile;
  obs.Seed = plan.Seed;
  obs.PromptTraceSHA256 = promptTraceSHA256(outcome.Trace);
  obs.CountersBefore = before;
  obs.CountersAfter = after;
  obs.SystemPowerWatts = systemWatts;
  obs.GPUPowerWatts = gpuWatts;
  obs.MaxTTFTP95MS = in.MaxTTFTP95MS;
  obs.MaxLatencyP95MS = in.MaxLatencyP95MS;
  Metrics m = summarizeWorkload(outcome.Samples, obs);
  if (shape.open) addOpenLoopFigures(m, in, plan, outcome);
  m.ServerCounters = serverCounters.finish(clientRunCounts(m));
  return m;
}

}  // namespace korvanta::bench
