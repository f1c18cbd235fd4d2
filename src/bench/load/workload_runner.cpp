#include "bench/load/workload_runner.h"

#include <sys/resource.h>

#include "bench/engine/launch_args.h"
#include "bench/engine/readiness.h"
#include "bench/input/log.h"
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

}  // namespace

core::Result<Metrics> runConcurrentWorkloadWith(const std::string& endpoint, const Input& in,
                                                const WorkloadRunOptions& options) {
  const core::Context& ctx = in.Ctx;
  const int W = std::max(in.Metrics.Concurrency, 1);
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

  const auto budget = workloadBudget(W, in);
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
  m.ServerCounters = serverCounters.finish(clientRunCounts(m));
  return m;
}

}  // namespace korvanta::bench
