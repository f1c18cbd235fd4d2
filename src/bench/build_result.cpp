/*
 * Assembles the result document of a benchmark from its measurements, host, model and engine data.
 * benchmarkFromMetrics fills gaps in the measured numbers and serves both single trials and the
 * final result, so the two follow the same rules. BuildResult reads the effective data types and
 * context length out of the engine's start command, falling back to the model and then to an
 * estimate. It then decides which facts about this machine may appear, depending on where the
 * endpoint was.
 */
#include "bench/build_result.h"

#include <cmath>
#include <initializer_list>

#include "bench/files/model_size.h"
#include "bench/run.h"
#include "core/args.h"
#include "core/strings.h"
#include "fit/fit.h"

namespace korvanta::bench {
namespace {

// First of the rates that is positive and finite, else 0.
double firstRate(std::initializer_list<double> candidates) {
  for (double v : candidates) {
    // The finite check keeps infinity and NaN from a division by zero out of the result.
    if (std::isfinite(v) && v > 0) return v;
  }
  return 0;
}

// First of the counts that is at least 1, else 0.
template <typename T>
T firstCount(std::initializer_list<T> candidates) {
  for (T v : candidates) {
    if (v >= 1) return v;
  }
  return 0;
}

result::HostInfo hostBlock(const hardware::Host& h) {
  result::HostInfo out;
  // These entries are filled by position, here and for the network below, so the order must follow
  // the field order of the result types. Swapping two neighbours of the same type would still
  // compile.
  for (const auto& g : h.GPUs) out.GPUs.push_back({g.Index, g.Model, g.VRAMGB, g.DriverVersion});
  out.GPUModelSummary = hardware::FormattedGPUSummary(h);
  out.GPUModel = h.GPUModel;
  out.GPUCount = h.GPUCount;
  out.VRAMGBPerGPU = h.VRAMGBPerGPU;
  out.CPUModel = h.CPUModel;
  out.CPUCores = h.CPUCores;
  out.CPUPhysicalCores = h.CPUPhysicalCores;
  out.CPUSockets = h.CPUSockets;
  out.RAMGB = h.RAMGB;
  out.MemoryType = h.MemoryType;
  out.MemoryChannels = h.MemoryChannels;
  out.MemoryModules = h.MemoryModules;
  out.MemorySpeedMTps = h.MemorySpeedMTps;
  out.CUDAVersion = h.CUDAVersion;
  out.DriverVersion = h.DriverVersion;
  out.OS = h.OS;
  for (const auto& n : h.Network) {
    out.Network.push_back({n.InterfaceName, n.Vendor, n.Model, n.Driver, n.LinkSpeedMbps, n.MTU,
                           n.State, n.Infiniband, n.RoCE});
  }
  return out;
}

}  // namespace

result::Benchmark benchmarkFromMetrics(double maxTTFTP95MS, double maxLatencyP95MS,
                                       const Metrics& m) {
  // Starts as a copy of the measurements; a field not assigned below passes through as measured.
  result::Benchmark b = m;
  b.TTFTSLOMS = maxTTFTP95MS;
  b.LatencySLOMS = maxLatencyP95MS;

  // Stand-ins where the measurement is thin.
  b.InputTokensPerSecond = firstRate({m.InputTokensPerSecond, 0.5 * m.TokensPerSecond, 1});
  // Uses the input rate settled just above, so that one must come first. With only 100 output
  // tokens/s measured, input becomes 50 and the total 150; with nothing measured both become 1.
  b.TotalTokensPerSecond =
      firstRate({m.TotalTokensPerSecond, m.TokensPerSecond + b.InputTokensPerSecond, 1});
  b.Concurrency = firstCount({m.Concurrency, 1});
  b.Repetitions = firstCount({m.Repetitions, m.SuccessfulRequests, 1});
  // At least 1, since Repetitions already is, which keeps the products below from being wiped out
  // by a zero request count.
  const int successful = firstCount({m.SuccessfulRequests, b.Repetitions});
  // The division by 5 below is on integers: 12 requests give 2/s, while 4 give 0 and so fall
  // through to 1.
  b.SuccessfulRequests = successful;
  // Whole requests per 5 s window: a single request must not read as 0.2/s.
  b.RequestsPerSecond = firstRate({m.RequestsPerSecond, static_cast<double>(successful / 5), 1});

  // A missing total is rebuilt from the per-request count: 10 requests of 200 input tokens give
  // 2000. Unlike the rates there is no final 1, so an unknown count stays 0.
  b.TotalInputTokens = firstCount<int64_t>({m.TotalInputTokens, successful * m.InputTokens});
  b.TotalOutputTokens = firstCount<int64_t>({m.TotalOutputTokens, successful * m.OutputTokens});
  b.MaxOutputTokens = firstCount<int64_t>({m.MaxOutputTokens, m.OutputTokens});
  if (b.TotalCachedPromptTokens == 0 && m.CachedPromptTokens > 0) {
    b.TotalCachedPromptTokens = successful * m.CachedPromptTokens;
  }
  // Cache queries without a single hit still count as an observation, which tells a measured zero
  // from no data.
  b.CachedPromptTokensObserved =
      m.CachedPromptTokensObserved || m.CacheQueries > 0 || b.TotalCachedPromptTokens > 0;

  // Both duration fields get the steady-state time, or 5 seconds when there is none, the same
  // window the request rate assumes.
  const double duration = firstRate({m.SteadyStateDurationSeconds, 5});
  b.MeasurementDurationSeconds = duration;
  b.SteadyStateDurationSeconds = duration;
  return b;
}

result::BenchmarkTrial buildBenchmarkTrial(std::string_view profile, std::string_view phase,
                                           const std::vector<std::string>& startCommand,
                                           const std::optional<core::Error>& err, const Metrics& m,
                                           const Input& in) {
  result::BenchmarkTrial t;
  t.Profile = profile;
  t.Phase = phase;
  t.StartCommand = startCommand;
  t.Benchmark = benchmarkFromMetrics(in.MaxTTFTP95MS, in.MaxLatencyP95MS, m);
  t.SelectionScore = (m.SteadyStateDurationSeconds >= 2 && m.SteadyStateTokensPerSecond > 0)
                         ? m.SteadyStateTokensPerSecond
                         : m.TokensPerSecond;
  t.Success = !err.has_value();
  if (err) t.Error = err->message();
  // A limit of 0 means no limit, and reaching a limit exactly still passes: with 500 ms allowed,
  // 500 meets it and 501 does not. A failed trial never does.
  t.MeetsSLO = t.Success && !(in.MaxTTFTP95MS > 0 && in.MaxTTFTP95MS < m.TimeToFirstTokenP95MS) &&
               !(in.MaxLatencyP95MS > 0 && in.MaxLatencyP95MS < m.LatencyP95MS);
  t.Selected = false;
  return t;
}

MaxContextFunc defaultMaxContext() {
  return [](std::string_view quantization, const models::Model& model, const hardware::Host& host) {
    return fit::CalculateMaxContextLenWithOptions(quantization, false, "", "",
                                                  fit::kDefaultUtilization, model, host);
  };
}

result::BenchmarkResult BuildResult(const Input& in) {
  return BuildResult(in, defaultMaxContext());
}

result::BenchmarkResult BuildResult(const Input& in, const MaxContextFunc& maxContext) {
  const std::string precision = result::precisionForQuantization(in.Quantization);

  std::string dtype = core::flagValue(in.StartCommand, "--dtype").value_or("");
  if (dtype.empty()) dtype = precision;
  std::string kvDType = core::flagValue(in.StartCommand, "--kv-cache-dtype").value_or("");
  if (kvDType.empty()) kvDType = "auto";
  // An automatic cache type follows the model's dtype, or the quantization's precision when that
  // is automatic too. With only "--dtype auto" given, DType stays "auto" while KVCacheDType gets
  // the precision.
  if (kvDType == "auto") kvDType = dtype == "auto" ? precision : dtype;

  // Each lookup is the fallback of the next, so --max-model-len wins over --context-length, then
  // --ctx-size, then the model's own length. The order of these lines is that priority.
  int context = core::intFlagValue(in.StartCommand, "--ctx-size", in.Model.ContextLen);
  context = core::intFlagValue(in.StartCommand, "--context-length", context);
  context = core::intFlagValue(in.StartCommand, "--max-model-len", context);
  // The estimate is made only when no usable length was found; with an empty function the value
  // stays below 1.
  if (context < 1 && maxContext) context = maxContext(in.Quantization, in.Model, in.Host);

  const ModelSize size = modelSizeForInput(in);

  result::BenchmarkResult r;
  r.SchemaVersion = result::kSchemaVersion;
  // A user-supplied endpoint is marked remote and gets no host block, even on loopback. The power
  // readings further down are judged separately and do survive for a loopback address.
  if (in.EndpointUserSupplied) {
    r.MeasurementProvenance = result::kProvenanceRemote;
  } else {
    r.MeasurementProvenance = result::kProvenanceLocal;
    r.Host = hostBlock(in.Host);
  }

  r.Benchmark = benchmarkFromMetrics(in.MaxTTFTP95MS, in.MaxLatencyP95MS, in.Metrics);
  r.Benchmark.QuickTest = in.QuickTest;
  // A quick test never claims a validated winner, whatever the metrics say.
  if (in.QuickTest) r.Benchmark.WinnerValidated = false;
  r.BenchmarkResults = in.BenchmarkResults;
  if (in.EndpointUserSupplied && !isLoopbackEndpoint(in.Endpoint)) {
    // This machine's meters measured this machine, not the one serving.
    auto dropLocalPower = [](result::Benchmark& b) {
      b.SystemPowerWattsAvg = 0;
      b.GPUPowerWattsAvg = 0;
    };
    dropLocalPower(r.Benchmark);
    // Trials carry their own copies of the readings, so clearing the main block alone would leave
    // them in the document.
    for (auto& trial : r.BenchmarkResults) dropLocalPower(trial.Benchmark);
  }

  result::ModelInfo& model = r.Model;
  model.ID = in.Model.ID;
  model.HFRepo = in.Model.HFRepo;
  model.Publisher = in.Model.Publisher;
  model.Architecture = in.Model.Architecture;
  model.ParamsB = in.Model.ParamsB;
  model.Quantization = in.Quantization;
  model.Precision = precision;
  model.ContextLength = context;
  model.DType = dtype;
  model.KVCacheDType = kvDType;
  model.ModelSizeBytes = size.Bytes;
  model.ModelSizeEstimated = size.Estimated;
  model.Revision = in.ModelRevision;
  model.ContentFileCount = in.ModelContentFileCount;
  model.ContentSHA256 = in.ModelContentSHA256;
  // The version is set only alongside a hash; without one the field keeps its default.
  if (!in.ModelContentSHA256.empty())
    model.ContentManifestVersion = result::kContentManifestVersion;

  result::EngineInfo& engine = r.Engine;
  // Trimming serves only the test for blank: a name of spaces becomes "vllm", but any other name
  // is stored exactly as given.
  engine.Name = core::trim(in.EngineName).empty() ? "vllm" : in.EngineName;
  engine.Version = in.EngineVersion;
  engine.ModelSource = in.ModelSource;
  engine.InstallCommand = in.InstallCommand;
  engine.ModelPullCommand = in.ModelPullCommand;
  engine.StartCommand = in.StartCommand;
  engine.DType = dtype;
  engine.KVCacheDType = kvDType;
  engine.BinarySHA256 = in.EngineBinarySHA256;
  if (!in.EngineBinarySHA256.empty()) engine.BinaryCoverage = result::kBinaryCoverageFullFile;
  return r;
}

}  // namespace korvanta::bench
