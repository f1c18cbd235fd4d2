/*
 * Decides how vLLM is spread over the GPUs and how much of their memory it may claim. Candidate
 * splits are filtered by the model's dimensions and the memory estimate; probeVLLMParallelPlans
 * starts an engine for one split after another, measures it briefly and returns the fastest. A
 * plan set as SelectedParallelPlan steers adaptiveVLLMTuningConfigs, which otherwise sweeps
 * tensor-parallel counts alone. Probes share one address, so a started server has to be stopped,
 * and its port waited for, before the next start. The last helpers plan memory fractions for
 * retries, read and rewrite them in an argument list, and recognise out-of-memory errors.
 */
#include "bench/parallel.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "bench/run.h"
#include "bench/search.h"
#include "core/strings.h"

namespace korvanta::bench {

namespace {

constexpr std::string_view kGPUMemoryFlag = "--gpu-memory-utilization";

// Whole hundredths at or below x. A fraction like 0.29 is 28.999... hundredths in
// binary floating point; the tolerance keeps it at 0.29 instead of 0.28.
double floorHundredths(double x) { return std::floor(x * 100 + 1e-9) / 100; }

// n & (n - 1) clears the lowest set bit, so only a single-bit number leaves zero; 1 therefore
// counts, and the n > 0 test keeps out 0.
bool isPowerOfTwo(long long n) { return n > 0 && (n & (n - 1)) == 0; }

// A size the model's dimensions allow: every one divides by it, or with no
// known dimensions, a power of two.
bool allowedParallelSize(int n, const std::vector<long long>& dims) {
  if (dims.empty()) return isPowerOfTwo(n);
  for (long long d : dims) {
    // Dimensions of zero or less are skipped, not treated as a mismatch: with {32, 0} a size of 4
    // passes and 3 does not.
    if (d > 0 && d % n != 0) return false;
  }
  return true;
}

// GPUs the engine will see; nullopt when the selection is invalid.
std::optional<int> visibleGPUs(const Input& in, const ArgsEnv& env) {
  // Without a visibility hook the host's own count stands.
  if (!env.visibleGPUCount) return in.Host.GPUCount;
  auto n = env.visibleGPUCount(in.Host.GPUCount);
  if (!n) return std::nullopt;
  return *n;
}

// The estimate is made against a host description for n GPUs, so each count gets its own verdict.
bool fitsOnGPUs(const Input& in, int n, const FitEstimator& fit) {
  return fit.estimate(in.Quantization, in.Model, hostWithGPUs(in.Host, n)).Fits;
}

core::Status waitForReadiness(const Input& in, const std::string& base,
                              const OutputSource& output) {
  auto models = waitForModelsWithStartupOutputTimeout(in.Ctx, kReadinessRequestTimeout, base,
                                                      output, startupReadinessTimeout(in));
  if (!models) return core::fail(models.error());
  return {};
}

}  // namespace

// Returns the text after the port's colon without checking that it is a number. A bracketed
// address needs the colon right after the bracket, so "[::1]:8000" gives "8000" and "[::1]" gives
// none; without brackets there must be exactly one colon, which rules out a bare "::1".
std::optional<std::string> portOf(std::string_view address) {
  size_t colon;
  if (address.starts_with("[")) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    colon = close + 1;
  } else {
    colon = address.find(':');
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return std::string(address.substr(colon + 1));
}

// Counts usable for tensor parallelism alone, in ascending order. All n GPUs share each layer
// here, so n itself must suit the dimensions. With fewer than two visible GPUs the list is empty,
// and the sweep built from it is empty too.
std::vector<int> adaptiveVLLMGPUCounts(std::string_view, const Input& in, const ArgsEnv& env,
                                       const FitEstimator& fit) {
  const auto visible = visibleGPUs(in, env);
  if (!visible || *visible < 2) return {};
  const auto dims = inspectModelConfigParallelDimensions(in, env);
  std::vector<int> counts;
  for (int n = 1; n <= *visible; ++n) {
    if (allowedParallelSize(n, dims) && fitsOnGPUs(in, n, fit)) counts.push_back(n);
  }
  return counts;
}

std::vector<parallelPlan> adaptiveVLLMParallelPlans(std::string_view, const Input& in,
                                                    const ArgsEnv& env, const FitEstimator& fit) {
  const auto visible = visibleGPUs(in, env);
  if (!visible || *visible <= 0) return {};
  const auto dims = inspectModelConfigParallelDimensions(in, env);
  std::vector<parallelPlan> plans;
  for (int n = 1; n <= *visible; ++n) {
    if (!fitsOnGPUs(in, n, fit)) continue;
    for (int t = 1; t <= n; ++t) {
      // Only the tensor size has to suit the dimensions; the pipeline size takes the remaining
      // factor. With dimensions {32}, three GPUs still give TP1+PP3, though 3 does not divide 32,
      // and four give TP1+PP4, TP2+PP2 and TP4+PP1.
      if (n % t == 0 && allowedParallelSize(t, dims)) plans.push_back({n, t, n / t});
    }
  }
  const bool pipelineFirst = prefersPipelineParallel(in.Host);
  // Fewest GPUs come first, then the split the host prefers. The order matters beyond the log: the
  // probe keeps the earlier of two plans with equal scores.
  std::stable_sort(plans.begin(), plans.end(), [&](const parallelPlan& a, const parallelPlan& b) {
    if (a.GPUCount != b.GPUCount) return a.GPUCount < b.GPUCount;
    return pipelineFirst ? a.TensorParallelSize < b.TensorParallelSize
                         : a.TensorParallelSize > b.TensorParallelSize;
  });
  return plans;
}

std::vector<serverConfig> adaptiveVLLMTuningConfigs(std::string_view configPath,
                                                    int modelMaxContext, const Input& in,
                                                    const ArgsEnv& env, const FitEstimator& fit) {
  const bool fp8 = supportsFP8KVCache(in);
  // Context and sequence limits are worked out anew for each GPU count, because both depend on the
  // memory of the narrowed host.
  auto profilesFor = [&](int gpus) {
    const hardware::Host host = hostWithGPUs(in.Host, gpus);
    const int F = fit.memoryFitContext(in.Quantization, configPath, in.Model, host);
    const int S = recommendedMaxSequencesForHost(in, host, fit);
    return vllmTuningConfigs(modelMaxContext, F, S, fp8);
  };

  std::vector<serverConfig> out;
  // A chosen plan replaces the sweep over GPU counts: its profiles all use that one split, and no
  // further fit or dimension check is made here.
  if (in.SelectedParallelPlan) {
    const parallelPlan p = *in.SelectedParallelPlan;
    for (serverConfig c : profilesFor(p.GPUCount)) {
      c.Name = fmt::format("{} | TP{}+PP{} | GPUs={}", c.Name, p.TensorParallelSize,
                           p.PipelineParallelSize, p.GPUCount);
      c.Args.insert(c.Args.end(),
                    {"--tensor-parallel-size", std::to_string(p.TensorParallelSize),
                     "--pipeline-parallel-size", std::to_string(p.PipelineParallelSize)});
      c.GPUCount = p.GPUCount;
      c.TensorParallelSize = p.TensorParallelSize;
      c.PipelineParallelSize = p.PipelineParallelSize;
      out.push_back(std::move(c));
    }
    return out;
  }
  for (int n : adaptiveVLLMGPUCounts(configPath, in, env, fit)) {
    for (serverConfig c : profilesFor(n)) {
      // The same profiles are generated for several counts, so the suffix keeps their names apart.
      c.Name = fmt::format("{} | GPUs={}", c.Name, n);
      c.Args.insert(c.Args.end(), {"--tensor-parallel-size", std::to_string(n)});
      c.GPUCount = n;
      out.push_back(std::move(c));
    }
  }
  return out;
}

const PortWaiter& defaultPortWaiter() {
  static const PortWaiter waiter{
      .canListen = portFreeForEngine,
      .answers = [](const std::string& address) { return serverAnswersAt(address); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  return waiter;
}

// Stops the server, then waits until its address looks free so that another engine can take it. An
// empty stop function means there is nothing to wait for. Running out of time is not reported; the
// caller simply goes on.
void stopManagedServer(const StopFunc& stop, std::string_view address, const PortWaiter& waiter) {
  if (!stop) return;
  // A failed stop is not fatal here: the port wait below shows whether the server is gone.
  (void)stop();
  // The port is parsed only to learn whether one is present; an address without it is checked at
  // 8000.
  const auto port = portOf(address);
  const std::string where =
      port ? std::string(address) : fmt::format("{}:8000", core::trim(address));
  constexpr auto kPortWait = std::chrono::milliseconds(15000);
  constexpr auto kRetry = std::chrono::milliseconds(500);
  // Only the sleeps are counted, 30 at most (15000 / 500), so slow checks can stretch the wait
  // beyond 15 seconds.
  for (auto waited = std::chrono::milliseconds(0); waited < kPortWait; waited += kRetry) {
    if (waiter.canListen(where)) break;
    if (waiter.answers && !waiter.answers(where)) break;
    waiter.sleep(kRetry);
  }
  // The engine's child processes may still be releasing GPU memory.
  waiter.sleep(std::chrono::milliseconds(1000));
}

// Tries the plans in order and returns the one with the highest score. No plans is a success with
// an empty result, while plans of which none scored is an error. A plan that fails to start,
// become ready or finish a workload does not end the search.
core::Result<std::optional<parallelPlan>> probeVLLMParallelPlans(
    const Runner& runner, const std::string& address, std::string_view configPath,
    const std::vector<parallelPlan>& plans, const Input& in, const ProbeEnv& env) {
  if (plans.empty()) return std::optional<parallelPlan>();
  if (!runner.StartServer || !runner.RunWorkload) {
    return core::fail(core::Error("vLLM parallel probe is not configured"));
  }
  const benchLogger log = inputLogger(in);
  log.Essentialf("[SYSTEM] Quick-probing {} TP/PP plans before the full vLLM sweep\n",
                 plans.size());

  const int modelMax = fit::ModelMaxContextLen(configPath, in.Model);
  // A known limit up to 8192 is used as it is, for example 4096; a larger or unknown one becomes
  // 8192.
  const int context = modelMax > 0 && modelMax <= 8192 ? modelMax : 8192;
  // The changes go into a copy, so the full sweep still sees the caller's settings.
  Input probe = in;
  probe.QuickTest = true;
  probe.AdaptiveConcurrency = false;
  probe.SearchMode = false;
  const std::string base = "http://" + address + "/v1";
  const OutputSource output =
      runner.LastServerOutput ? OutputSource(runner.LastServerOutput) : OutputSource();

  std::optional<parallelPlan> chosen;
  double bestScore = 0;
  for (const parallelPlan& plan : plans) {
    // Starting another engine after an interrupt would only delay the wind-down.
    if (auto err = in.Ctx.err()) return core::fail(*err);
    const int tp = plan.TensorParallelSize;
    const int pp = plan.PipelineParallelSize;
    // All plans get the same limits, so that scores reflect the split; two sequences match the
    // higher concurrency set below.
    const std::vector<std::string> extra = {"--gpu-memory-utilization", "0.85",
                                            "--max-model-len",          std::to_string(context),
                                            "--max-num-seqs",           "2",
                                            "--max-num-batched-tokens", "2048",
                                            "--enable-chunked-prefill", "--tensor-parallel-size",
                                            std::to_string(tp),         "--pipeline-parallel-size",
                                            std::to_string(pp)};
    const auto args = buildVLLMServeArgsWithCustom(address, extra, probe, env.args);
    log.Essentialf("[SYSTEM] Probe TP{}+PP{} on {} GPU(s)\n", tp, pp, plan.GPUCount);
    auto stop = runner.StartServer(args, {});
    if (!stop) {
      log.Essentialf("[!] Probe TP{}+PP{} failed to start: {}\n", tp, pp, stop.error());
      continue;
    }
    auto ready =
        env.waitReady ? env.waitReady(probe, base, output) : waitForReadiness(probe, base, output);
    if (!ready) {
      log.Essentialf("[!] Probe TP{}+PP{} did not become ready: {}\n", tp, pp, ready.error());
      // The engine is already running even though it never became ready; leaving it up would hold
      // the address and GPU memory the next plan needs.
      stopManagedServer(*stop, address, env.ports);
      continue;
    }
    // A plan is judged by its better run: 50 and 80 tokens/s count as 80. A failed run adds
    // nothing, so one success is enough.
    double planScore = 0;
    for (int c : {1, 2}) {
      probe.Metrics.Concurrency = c;
      auto m = runner.RunWorkload(base, probe);
      if (!m) {
        log.Essentialf("[!] Probe TP{}+PP{} failed at concurrency {}: {}\n", tp, pp, c, m.error());
        continue;
      }
      const double score = measurementScore(*m);
      log.Detailf("[DETAIL] Probe TP{}+PP{} c{}: {:.2f} tokens/s\n", tp, pp, c, score);
      planScore = std::max(planScore, score);
    }
    stopManagedServer(*stop, address, env.ports);
    // The strict comparison keeps the earlier plan on a tie and never picks a score of zero, so a
    // plan whose runs both failed cannot win.
    if (planScore > bestScore) {
      bestScore = planScore;
      chosen = plan;
    }
  }
  if (!chosen) return core::fail(core::Error("all vLLM TP/PP probe plans failed"));
  log.Essentialf(
      "[SYSTEM] Selected TP{}+PP{} on {} GPU(s) for the full vLLM sweep ({:.2f} tokens/s probe "
      "peak)\n",
      chosen->TensorParallelSize, chosen->PipelineParallelSize, chosen->GPUCount, bestScore);
  return chosen;
}

core::Result<std::vector<double>> planVLLMGPUUtilizationRetries(double requested, double freeGiB,
                                                                double totalGiB) {
  if (requested <= 0 || totalGiB <= 0 || freeGiB < 0) {
    return core::fail(core::errorf(
        "invalid GPU memory values: requested {:.2f}, free {:.2f} GiB, total {:.2f} GiB", requested,
        freeGiB, totalGiB));
  }
  // The 3% share overtakes the 1 GiB minimum above about 33 GiB: an 80 GiB card keeps back 2.4
  // GiB.
  const double reserve = std::max(1.0, 0.03 * totalGiB);
  const double safe = floorHundredths((freeGiB - reserve) / totalGiB);
  if (safe < 0.1) {
    return core::fail(core::errorf(
        "GPU has only {:.2f} GiB free of {:.2f} GiB; stop other GPU processes or services before "
        "smart bench",
        freeGiB, totalGiB));
  }
  const double start = floorHundredths(std::min(requested, safe));
  std::vector<double> fractions;
  for (double step : {0.0, 0.05, 0.10}) {
    // Rounding removes the binary residue of the subtraction; 0.15 - 0.05 comes out just under 0.1
    // and would otherwise be cut off by the next test.
    const double f = core::roundTo(start - step, 2);
    if (f < 0.1) break;
    fractions.push_back(f);
  }
  // The free memory has already allowed at least 0.1, so this is reached only when the requested
  // fraction itself is below that.
  if (fractions.empty()) {
    return core::fail(core::errorf(
        "no safe GPU memory utilization is available with {:.2f} GiB free of {:.2f} GiB", freeGiB,
        totalGiB));
  }
  return fractions;
}

std::optional<VLLMMemoryRejection> parseVLLMStartupMemoryError(std::string_view text) {
  auto found = parseVLLMMemoryRejection(text);
  // Written as a negated comparison so that a NaN total is dropped along with zero and negative
  // ones; the retry planner divides by this figure.
  if (!found || !(found->totalGiB > 0)) return std::nullopt;
  return found;
}

// Reads the first occurrence that has a value after it, the same one setGPUUtilizationArg
// rewrites. Only the two-argument form is recognised, not "flag=value".
std::optional<double> gpuUtilizationFromArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == kGPUMemoryFlag) return core::parseDouble(args[i + 1]);
  }
  return std::nullopt;
}

// Works on a copy and writes two decimals, so 0.8 becomes "0.80"; when the flag is absent, it is
// appended with its value.
std::vector<std::string> setGPUUtilizationArg(const std::vector<std::string>& args,
                                              double fraction) {
  std::vector<std::string> out = args;
  const std::string value = fmt::format("{:.2f}", fraction);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == kGPUMemoryFlag) {
      out[i + 1] = value;
      return out;
    }
  }
  out.insert(out.end(), {std::string(kGPUMemoryFlag), value});
  return out;
}

bool isResourceExhaustion(const core::Error& err) {
  const std::string text = core::toLower(err.message());
  // The message is lower-cased before the search, so a phrase added here must be lower case or it
  // will never match.
  for (std::string_view phrase :
       {"out of memory", "cuda oom", "hip out of memory", "cannot allocate memory",
        "no available memory for the cache blocks", "kv cache is too small", "failed to allocate",
        "resource exhausted", "free memory on device", "less than desired gpu memory utilization",
        "below requested gpu memory utilization"}) {
    if (core::contains(text, phrase)) return true;
  }
  return false;
}

// No error counts as no exhaustion.
bool isResourceExhaustion(const std::optional<core::Error>& err) {
  return err && isResourceExhaustion(*err);
}

}  // namespace korvanta::bench
