// BuildReport: the public document made from a stored result.
#include <openssl/rand.h>

#include <chrono>
#include <cmath>

#include "core/args.h"
#include "core/json_writer.h"
#include "core/strings.h"
#include "domain/engine.h"
#include "domain/model_source.h"
#include "report/internal.h"
#include "report/privacy.h"
#include "report/report.h"
#include "report/validate.h"

namespace korvanta::report {

// Defined in system.cpp and metadata.cpp.
struct System buildSystem(const result::HostInfo& host, const SystemProbe& probe,
                          const Scrubber& scrub);
Json buildRawMetadata(const result::BenchmarkResult& r, const std::string& eligibility);
std::string measurementEligibility(const result::BenchmarkResult& r);

namespace {

using core::flagValue;
using detail::firstNonBlank;

// The builders below publish 0 in place of an input figure when this holds, so a guess never
// passes for a count.
bool estimatedInput(const result::Benchmark& b) { return b.InputTokensEstimated; }
bool estimatedOutput(const result::Benchmark& b) { return b.OutputTokensEstimated; }

// The number between "-a" and the next "b" of a mixture-of-experts name
// ("qwen3-30b-a3b" -> 3) when it is below the total parameter count.
double activatedParameterCount(std::string_view name, double paramsB) {
  // The search runs on a lower-case copy, so "A3B" and "a3b" give the same count.
  const std::string lower = core::toLower(name);
  // Every "-a" is tried in turn, because an earlier one may start a word: in "my-awq-a3b" the
  // first yields "wq-a3", which is no number, and the second yields 3.
  for (size_t at = lower.find("-a"); at != std::string::npos; at = lower.find("-a", at + 1)) {
    auto start = at + 2;
    auto b = lower.find('b', start);
    if (b == std::string::npos) continue;
    auto v = core::parseDouble(std::string_view(lower).substr(start, b - start));
    // With a total of 0 nothing can pass this test, so a model of unknown size reports no
    // activated count.
    if (v && *v > 0 && *v < paramsB) return *v;
  }
  return 0;
}

// The spellings are matched exactly and in lower case, so the caller lowers them first. The
// factors are bits divided by 8: 0.5625 is 4.5 bits and 1.0625 is 8.5 bits for each parameter. An
// unlisted type gives 0, meaning unknown.
double bytesPerParameter(std::string_view weightsDtype) {
  const std::string d(weightsDtype);
  if (d == "q2" || d == "int2") return 0.25;
  if (d == "awq" || d == "gptq" || d == "int4" || d == "q4_0" || d == "q4_k_m" || d == "bnb-4bit") {
    return 0.5;
  }
  if (d == "nvfp4") return 0.5625;
  if (d == "fp8" || d == "mxfp8") return 1;
  if (d == "int8") return 1.0625;
  if (d == "bf16" || d == "fp16") return 2;
  if (d == "fp32" || d == "float32") return 4;
  return 0;
}

// The types as resolved once for the whole report; the model section and all launch parameters
// draw on the same values.
struct DataTypes {
  std::string precision;
  std::string dtype;
  std::string kvCacheDtype;
};

// Later assignments win: a flag on the start command beats the engine's recorded type, which beats
// the model's, which beats the precision derived from the quantization. An engine recorded as
// "bf16" but started with "--dtype fp8" is reported as "fp8".
DataTypes dataTypes(const result::BenchmarkResult& r) {
  DataTypes t;
  t.precision = result::precisionForQuantization(r.Model.Quantization);
  const auto& cmd = r.Engine.StartCommand;
  t.dtype = firstNonBlank({r.Engine.DType, r.Model.DType, t.precision});
  if (auto v = flagValue(cmd, "--dtype"); v && !v->empty()) t.dtype = *v;
  t.kvCacheDtype = firstNonBlank({r.Engine.KVCacheDType, r.Model.KVCacheDType, "auto"});
  if (auto v = flagValue(cmd, "--kv-cache-dtype"); v && !v->empty()) t.kvCacheDtype = *v;
  // "auto" says nothing to a reader, so it is replaced by the data type, or by the precision when
  // that type is itself empty or "auto". With dtype "bf16" an "auto" cache becomes "bf16". This
  // must come after the flags are read.
  if (t.kvCacheDtype == "auto" || t.kvCacheDtype.empty()) {
    t.kvCacheDtype = (t.dtype.empty() || t.dtype == "auto") ? t.precision : t.dtype;
  }
  return t;
}

// Each lookup is the default of the next, so the last flag has the highest rank: "--ctx-size 4096
// --max-model-len 8192" gives 8192, and def is returned when none of the three is there.
int64_t contextLength(const std::vector<std::string>& args, int64_t def) {
  int64_t v = core::intFlagValue(args, "--ctx-size", def);
  v = core::intFlagValue(args, "--context-length", v);
  return core::intFlagValue(args, "--max-model-len", v);
}

// Expects the scrubbed result and an identity whose paths are already cleaned, since the texts are
// copied into the document from here without another pass.
struct Model buildModel(const result::BenchmarkResult& r, const PublicModelIdentity& id,
                        const std::string& sourceClass, const DataTypes& types) {
  const auto& m = r.Model;
  struct Model out;
  out.Name = id.Name;
  out.Source = sourceClass;
  out.SourceRef = id.SourceRef;
  out.HuggingFaceRepo = id.HuggingFaceRepo;
  out.Provider = m.Publisher;
  out.ParameterCountBillions = core::roundTo(m.ParamsB, 3);
  // Read from the public name, so a mixture-of-experts model whose name lacks the "-a" part gets
  // 0.
  out.ActivatedParameterCountBillions =
      core::roundTo(activatedParameterCount(id.Name, m.ParamsB), 3);
  // A quantization that is blank, "none" or "unknown" gives no size, so the precision takes its
  // place: "none" with precision "bf16" becomes "bf16", 2 bytes for each parameter. The
  // Quantization field below still shows the recorded text.
  std::string weights = core::toLower(core::trim(m.Quantization));
  if (weights.empty() || weights == "none" || weights == "unknown") weights = types.precision;
  out.WeightsDtype = weights;
  out.BytesPerParameter = core::roundTo(bytesPerParameter(weights), 4);
  out.Quantization = m.Quantization;
  out.Architecture = m.Architecture;
  out.Precision = types.precision;
  out.ModelSizeBytes = m.ModelSizeBytes;
  out.ModelSizeEstimated = m.ModelSizeEstimated;
  // A limit set on the start command is what the engine ran with, so it goes before the model's
  // own context length.
  out.ContextLength = contextLength(r.Engine.StartCommand, m.ContextLength);
  out.Dtype = types.dtype;
  out.KVCacheDtype = types.kvCacheDtype;
  out.Revision = core::trim(m.Revision);
  return out;
}

// Token counts that were estimated are published as 0, which stands for "not known" in this
// section.
struct Workload buildWorkload(const result::Benchmark& b) {
  struct Workload w;
  w.Scenario = b.Scenario;
  // A result without a recorded concurrency counts as one request at a time.
  w.Concurrency = b.Concurrency == 0 ? 1 : b.Concurrency;
  // PromptTokens goes first and InputTokens fills in when it is 0: 0 and 512 give 512. The output
  // count below follows the same pattern.
  w.PromptTokens = estimatedInput(b) ? 0 : (b.PromptTokens != 0 ? b.PromptTokens : b.InputTokens);
  w.OutputTokens =
      estimatedOutput(b) ? 0 : (b.MaxOutputTokens != 0 ? b.MaxOutputTokens : b.OutputTokens);
  // A count of 0 can mean "no cache hits" or "not reported", and the flag tells them apart.
  // BuildReport has already set it for any positive count.
  if (b.CachedPromptTokensObserved && !estimatedInput(b))
    w.CachedPromptTokens = b.CachedPromptTokens;
  w.Requests = b.Repetitions;
  // Exact totals only when every one of them was counted by the engine.
  if (!estimatedInput(b) && !estimatedOutput(b) && b.TotalInputTokens >= 1 &&
      b.TotalOutputTokens >= 1 && b.CachedPromptTokensObserved && b.TotalCachedPromptTokens >= 0 &&
      b.TotalCachedPromptTokens <= b.TotalInputTokens) {
    // The three totals are set together or not at all. Cached tokens are part of the input, so
    // 1000 input tokens with 1200 cached ones fail the check and none of the three is published.
    w.TotalInputTokens = b.TotalInputTokens;
    w.TotalOutputTokens = b.TotalOutputTokens;
    w.TotalCachedPromptTokens = b.TotalCachedPromptTokens;
  }
  // The trim only serves the test for blank; a profile that is kept goes out exactly as recorded.
  w.Dataset = core::trim(b.WorkloadProfile).empty() ? "korvanta-vlm" : b.WorkloadProfile;
  w.GenerationParameters["temperature"] = core::jsonNumber(core::roundTo(b.Temperature, 5));
  // The key is left out when no limit was recorded, since a 0 would read as a limit of no tokens.
  if (b.MaxOutputTokens > 0) w.GenerationParameters["maxTokens"] = b.MaxOutputTokens;
  // The protocol name is searched without regard to case, so "VLM" anywhere in it selects the
  // "vlm" contract.
  w.WorkloadContractID =
      core::contains(core::toLower(b.InferenceProtocol), "vlm") ? "vlm" : "text_chat";
  return w;
}

// Request outcomes only when they add up to the requests made.
bool completeRequestMetrics(const result::Benchmark& b) {
  // The cast makes the whole sum 64 bits wide, so large counts cannot overflow before the
  // comparison. With 10 repetitions, 8 + 1 + 1 passes, while 8 + 1 + 0 fails because one request
  // is unaccounted for.
  return b.Repetitions >= 1 && b.MeasurementDurationSeconds > 0 && b.SuccessfulRequests >= 0 &&
         b.FailedRequests >= 0 && b.TimeoutRequests >= 0 &&
         int64_t{b.SuccessfulRequests} + b.FailedRequests + b.TimeoutRequests == b.Repetitions;
}

// Figures are rounded to 6 decimals. Rates that rest on estimated tokens become 0, while latencies
// and the request rate do not depend on token counts and are kept.
struct Performance buildPerformance(const result::Benchmark& b) {
  auto r6 = [](double v) { return core::roundTo(v, 6); };
  struct Performance p;
  p.TokensPerSecond = estimatedOutput(b) ? 0 : r6(b.TokensPerSecond);
  p.OutputTokensPerSecond = p.TokensPerSecond;
  p.InputTokensPerSecond = estimatedInput(b) ? 0 : r6(b.InputTokensPerSecond);
  p.RequestsPerSecond = r6(b.RequestsPerSecond);
  // When the outcomes do not add up, these four fields keep their initial values, and no partial
  // set is published.
  if (completeRequestMetrics(b)) {
    p.SuccessfulRequests = b.SuccessfulRequests;
    p.FailedRequests = b.FailedRequests;
    p.TimeoutRequests = b.TimeoutRequests;
    p.MeasurementDurationSeconds = r6(b.MeasurementDurationSeconds);
  }
  p.TimeToFirstTokenMsP50 = r6(b.TimeToFirstTokenP50MS);
  // A result without the 95th percentile falls back to its single first-token time: 0 and 120 ms
  // give 120 ms.
  p.TimeToFirstTokenMsP95 =
      r6(b.TimeToFirstTokenP95MS != 0 ? b.TimeToFirstTokenP95MS : b.TimeToFirstTokenMS);
  p.TimePerOutputTokenMsP50 = r6(b.TPOTP50MS);
  p.TimePerOutputTokenMsP95 = r6(b.TPOTP95MS);
  p.TimePerOutputTokenMsP99 = r6(b.TPOTP99MS);
  p.LatencyMsP50 = r6(b.LatencyP50MS);
  p.LatencyMsP95 = r6(b.LatencyP95MS);
  p.LatencyMsP99 = r6(b.LatencyP99MS);
  p.SystemPowerWattsAvg = r6(b.SystemPowerWattsAvg);
  p.GPUPowerWattsAvg = r6(b.GPUPowerWattsAvg);
  return p;
}

// Without economics the section keeps its initial values. Prices keep 8 decimals, because amounts
// for a million tokens can be small fractions.
struct Pricing buildPricing(const std::optional<result::Economics>& e) {
  struct Pricing p;
  if (!e) return p;
  p.InputTokenPricePerMillion = core::roundTo(e->InputPricePer1M, 8);
  p.OutputTokenPricePerMillion = core::roundTo(e->OutputPricePer1M, 8);
  p.HardwareHourlyCost = core::roundTo(e->GPUCostPerHour, 8);
  p.EstimatedRevenuePerHour = core::roundTo(e->RevenuePerHour, 8);
  return p;
}

// One entry for each trial, in the stored order, failed ones included.
std::vector<BenchmarkTrial> buildTrials(const result::BenchmarkResult& r, const DataTypes& types) {
  std::vector<BenchmarkTrial> out;
  for (const auto& t : r.BenchmarkResults) {
    BenchmarkTrial bt;
    bt.Profile = t.Profile;
    bt.Phase = t.Phase;
    // Each trial's own flags win; the report-wide types only fill in where its command names none.
    bt.LaunchParameters = buildLaunchParameters(t.StartCommand, types.dtype, types.kvCacheDtype);
    // The benchmark is copied whole, so BuildReport has to drop the trials' server counters before
    // calling this.
    bt.Metrics = t.Benchmark;
    bt.SelectionScore = t.SelectionScore;
    bt.Success = t.Success;
    bt.MeetsSLO = t.MeetsSLO;
    bt.Selected = t.Selected;
    // The recorded error text can hold anything a process printed, so a fixed phrase is published
    // in its place.
    if (!core::trim(t.Error).empty()) bt.Error = "benchmark trial failed";
    out.push_back(std::move(bt));
  }
  return out;
}

// A callable that tests false counts as not given, so a caller may replace a single probe and
// leave the others empty.
template <typename F, typename D>
auto orDefault(const F& f, const D& def) {
  return f ? f : def;
}

// Gathers the names and paths the Scrubber has to take out. It needs the unscrubbed result, as
// scrubbing would already have removed what is looked for here.
PrivateIdentity privateIdentity(const result::BenchmarkResult& r, const std::string& sourceClass,
                                const SystemProbe& probe) {
  PrivateIdentity id;
  if (probe.HomeDir) id.HomeDir = probe.HomeDir();
  if (probe.UserName) id.UserName = probe.UserName();
  if (probe.HostName) id.HostName = probe.HostName();
  // Interface names come from the stored result and from the running machine, because a result may
  // be reported on a host whose interfaces have changed since.
  for (const auto& n : r.Host.Network) id.InterfaceNames.push_back(n.InterfaceName);
  if (probe.Interfaces) {
    for (const auto& i : probe.Interfaces()) {
      if (!i.Loopback) id.InterfaceNames.push_back(i.Name);
    }
  }
  // The order matters: the public names are worked out with the local paths as input.
  id.LocalPaths = localModelPaths(r, sourceClass);
  id.PublicNames = publicNames(r, id.LocalPaths);
  return id;
}

}  // namespace

// A missing flag and a value that is no number both give def, so the caller cannot tell one from
// the other.
double floatFlagValue(const std::vector<std::string>& args, std::string_view flag, double def) {
  auto v = flagValue(args, flag);
  if (!v) return def;
  auto n = core::parseDouble(*v);
  return n ? *n : def;
}

// Copies a fixed set of settings and leaves the rest of the command line out, so an unlisted
// argument does not reach the document. The two type arguments are used where the command gives no
// usable value.
Json buildLaunchParameters(const std::vector<std::string>& args, std::string_view dtype,
                           std::string_view kvCacheDtype) {
  // A switch counts only when it stands as an argument of its own, spelled exactly like this.
  auto has = [&](std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  };
  // A missing flag gives 0, so 0 in the document means "not set on the command line".
  auto count = [&](std::string_view flag) { return core::intFlagValue<int64_t>(args, flag, 0); };
  Json p = Json::object();
  p["tensorParallelSize"] = count("--tensor-parallel-size");
  p["maxModelLen"] = contextLength(args, 0);
  p["maxNumSeqs"] = count("--max-num-seqs");
  p["maxNumBatchedTokens"] = count("--max-num-batched-tokens");
  p["maxRunningRequests"] = count("--max-running-requests");
  p["chunkedPrefillSize"] = count("--chunked-prefill-size");
  p["parallelSlots"] = count("--parallel");
  p["batchSize"] = count("--batch-size");
  p["microBatchSize"] = count("--ubatch-size");
  p["gpuMemoryUtilization"] =
      core::jsonNumber(core::roundTo(floatFlagValue(args, "--gpu-memory-utilization", 0), 5));
  p["memoryFractionStatic"] =
      core::jsonNumber(core::roundTo(floatFlagValue(args, "--mem-fraction-static", 0), 5));
  p["enablePrefixCaching"] = has("--enable-prefix-caching");
  p["enableChunkedPrefill"] = has("--enable-chunked-prefill");
  p["continuousBatching"] = has("--cont-batching");
  auto d = flagValue(args, "--dtype");
  p["dtype"] = d && !d->empty() ? *d : std::string(dtype);
  auto kv = flagValue(args, "--kv-cache-dtype");
  // Unlike "--dtype", an explicit "auto" is passed over here: with a resolved type of "bf16",
  // "--kv-cache-dtype auto" is published as "bf16".
  p["kvCacheDtype"] = kv && !kv->empty() && *kv != "auto" ? *kv : std::string(kvCacheDtype);
  // This key appears only for a positive count, while the ones above are present even when they
  // are 0.
  if (auto pp = count("--pipeline-parallel-size"); pp > 0) {
    p["pipelineParallelSize"] = pp;
  }
  return p;
}

// Maps free spellings to the report's fixed names: "Hugging-Face" becomes "hugging_face" and then
// "HUGGINGFACE". A blank source counts as Hugging Face, and a name that is not recognised ends as
// "CUSTOM".
std::string reportModelSource(std::string_view modelSource) {
  std::string s = core::trim(modelSource);
  if (s.empty()) s = "huggingface";
  for (auto& c : s) {
    if (c == '-' || c == ' ' || c == '\t') c = '_';
  }
  s = core::toLower(s);
  // The report also takes the hubs' names written as two words.
  if (s == "hugging_face") return "HUGGINGFACE";
  if (s == "model_scope") return "MODELSCOPE";
  if (auto source = domain::parseModelSource(s)) {
    switch (*source) {
      case domain::ModelSource::HuggingFace:
        return "HUGGINGFACE";
      case domain::ModelSource::ModelScope:
        return "MODELSCOPE";
      case domain::ModelSource::Local:
        return "LOCAL";
    }
  }
  return "CUSTOM";
}

// Works like reportModelSource, but dots are replaced too and a blank name counts as vLLM.
std::string reportEngineType(std::string_view engineName) {
  std::string s = core::trim(engineName);
  if (s.empty()) s = "vllm";
  for (auto& c : s) {
    if (c == '-' || c == '.' || c == ' ' || c == '\t') c = '_';
  }
  s = core::toLower(s);
  // After the replacement only the spellings without "-" and "." can match:
  // "sg-lang" has become "sg_lang", which names no engine here.
  if (auto kind = domain::parseEngineKind(s)) {
    switch (*kind) {
      case domain::EngineKind::VLLM:
        return "VLLM";
      case domain::EngineKind::SGLang:
        return "SGLANG";
      // Ollama has no type of its own in the report and shares that of llama.cpp.
      case domain::EngineKind::LlamaCpp:
      case domain::EngineKind::Ollama:
        return "LLAMA_CPP";
    }
  }
  // Compared after the replacement, so "TensorRT-LLM" arrives here as "tensorrt_llm".
  if (s == "trt_llm" || s == "tensorrt" || s == "tensorrt_llm") return "TENSORRT_LLM";
  return "CUSTOM";
}

// Chooses the name and reference under which the model is published. The result may still hold
// path text, so BuildReport runs cleanPaths over all three fields afterwards.
PublicModelIdentity publicModelIdentity(const result::BenchmarkResult& r) {
  const auto& m = r.Model;
  const std::string source = reportModelSource(r.Engine.ModelSource);
  PublicModelIdentity id;
  if (source == "LOCAL") {
    // A local model's directory path is never sent: only its last element.
    id.Name = detail::lastPathElement(firstNonBlank({m.ID, m.HFRepo, "local-model"}));
    // A path can leave nothing after its last separator, and the name must not be empty.
    if (id.Name.empty()) id.Name = "local-model";
    id.SourceRef = id.Name;
    return id;
  }
  id.Name = firstNonBlank({m.ID, m.HFRepo, "unknown"});
  if (source == "MODELSCOPE") {
    // For ModelScope the name given to the pull command is what was fetched, so it goes before the
    // recorded IDs.
    if (auto v = flagValue(r.Engine.ModelPullCommand, "--model"); v && !core::trim(*v).empty()) {
      id.SourceRef = core::trim(*v);
    }
  } else if (source == "HUGGINGFACE" && !m.HFRepo.empty()) {
    id.SourceRef = m.HFRepo;
  }
  // Reached by custom sources, by ModelScope without a usable flag and by Hugging Face without a
  // repository.
  if (id.SourceRef.empty()) id.SourceRef = firstNonBlank({m.HFRepo, m.ID});
  // Other sources leave this field empty, so their repository is not presented as one on Hugging
  // Face.
  if (source == "HUGGINGFACE") id.HuggingFaceRepo = m.HFRepo;
  return id;
}

// Copies what was recorded, with outer white space removed; a missing value stays an empty text.
Reproducibility reproducibilityFromResult(const result::BenchmarkResult& r) {
  const auto& b = r.Benchmark;
  Reproducibility p;
  p.ProtocolSchemaVersion = kProtocolSchemaVersion;
  p.WorkloadSeed = b.WorkloadSeed;
  p.CorpusVersion = core::trim(b.WorkloadCorpusVersion);
  p.CorpusSHA256 = core::trim(b.WorkloadCorpusSHA256);
  p.RequestProtocol = core::trim(b.InferenceProtocol);
  p.GeneratorVersion = core::trim(b.WorkloadGeneratorVersion);
  p.PromptTraceSHA256 = core::trim(b.PromptTraceSHA256);
  p.ModelContentSHA256 = core::trim(r.Model.ContentSHA256);
  p.EngineBinarySHA256 = core::trim(r.Engine.BinarySHA256);
  return p;
}

// Eight random bytes give 16 hex digits after the prefix. If no random bytes can be had, the time
// in nanoseconds takes their place, so a report still gets an ID.
std::string newClientRunID(const BuildOptions& options) {
  std::optional<std::array<unsigned char, 8>> bytes;
  if (options.RandomBytes) {
    bytes = options.RandomBytes();
  } else {
    std::array<unsigned char, 8> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) == 1) bytes = b;
  }
  if (bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "korvanta-";
    for (unsigned char c : *bytes) {
      // High half first: 0xa7 gives "a7". The unsigned type keeps the index between 0 and 15.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out;
  }
  auto now = options.Now ? options.Now() : std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return "korvanta-" + std::to_string(ns);
}

Report BuildReport(const result::BenchmarkResult& result, std::string_view clientVersion,
                   std::string_view visibility, const std::map<std::string, std::string>& labels) {
  return BuildReport(result, clientVersion, visibility, labels, defaultBuildOptions());
}

// The order of steps is the rule to keep: fill in the probes, settle the defaults, build the
// scrubber from the untouched texts, scrub a copy, then build the sections. Sections take their
// texts from pub; norm serves for judgements such as source class, engine type and eligibility,
// which scrubbing must not sway.
Report BuildReport(const result::BenchmarkResult& result, std::string_view clientVersion,
                   std::string_view visibility, const std::map<std::string, std::string>& labels,
                   const BuildOptions& given) {
  BuildOptions options = given;
  const BuildOptions defaults = defaultBuildOptions();
  auto& probe = options.System;
  probe.OS = orDefault(probe.OS, defaults.System.OS);
  probe.Architecture = orDefault(probe.Architecture, defaults.System.Architecture);
  probe.Kernel = orDefault(probe.Kernel, defaults.System.Kernel);
  probe.WorkingDirectoryDisk =
      orDefault(probe.WorkingDirectoryDisk, defaults.System.WorkingDirectoryDisk);
  probe.Interfaces = orDefault(probe.Interfaces, defaults.System.Interfaces);
  probe.HostName = orDefault(probe.HostName, defaults.System.HostName);
  probe.UserName = orDefault(probe.UserName, defaults.System.UserName);
  probe.HomeDir = orDefault(probe.HomeDir, defaults.System.HomeDir);
  // RandomBytes gets no default here because newClientRunID deals with its absence itself.
  options.Now = orDefault(options.Now, defaults.Now);

  // norm: the result as judged; pub: the same with the machine's identity taken
  // out of its texts, the only source of texts in the document.
  result::BenchmarkResult norm = result;
  if (norm.MeasurementProvenance.empty()) norm.MeasurementProvenance = result::kProvenanceLocal;
  // Set before pub is copied, so the eligibility check and the published workload see the same
  // flag.
  if (norm.Benchmark.CachedPromptTokens > 0) norm.Benchmark.CachedPromptTokensObserved = true;

  const std::string sourceClass = reportModelSource(norm.Engine.ModelSource);
  const Scrubber scrub(privateIdentity(norm, sourceClass, probe));
  PublicModelIdentity id = publicModelIdentity(norm);
  // The identity was drawn from the unscrubbed result, so cleaning pub would not reach these three
  // texts.
  id.Name = scrub.cleanPaths(id.Name);
  id.SourceRef = scrub.cleanPaths(id.SourceRef);
  id.HuggingFaceRepo = scrub.cleanPaths(id.HuggingFaceRepo);
  result::BenchmarkResult pub = norm;
  scrub.clean(pub);
  // The engine's counters prove the result to its owner; the public
  // document's schema is fixed and has no place for them.
  pub.Benchmark.ServerCounters.reset();
  // Each trial carries a benchmark of its own, so clearing the main one is not enough.
  for (auto& t : pub.BenchmarkResults) t.Benchmark.ServerCounters.reset();

  const DataTypes types = dataTypes(pub);
  Report rep;
  rep.ClientRunID = newClientRunID(options);
  rep.Visibility =
      core::trim(visibility).empty() ? std::string(kDefaultVisibility) : std::string(visibility);
  rep.Submitter.CLIVersion = core::trim(clientVersion).empty() ? std::string(kDefaultClientVersion)
                                                               : std::string(clientVersion);
  rep.Submitter.MeasuredAt = core::formatRFC3339(options.Now());
  // The scrubber goes along because the probe can supply texts that pub never held.
  rep.System = buildSystem(pub.Host, probe, scrub);
  rep.Model = buildModel(pub, id, sourceClass, types);
  // Despite the field's name this is the hash of the model's content, not of its path, and it is
  // set only for a local model with a valid hash.
  if (sourceClass == "LOCAL" && validSHA256(norm.Model.ContentSHA256)) {
    rep.Model.LocalPathHash = "sha256:" + core::trim(norm.Model.ContentSHA256);
  }
  rep.Engine.Type = reportEngineType(norm.Engine.Name);
  rep.Engine.Version = core::trim(pub.Engine.Version);
  rep.Engine.LaunchParameters =
      buildLaunchParameters(pub.Engine.StartCommand, types.dtype, types.kvCacheDtype);
  rep.Workload = buildWorkload(pub.Benchmark);
  rep.Reproducibility = reproducibilityFromResult(pub);
  rep.Performance = buildPerformance(pub.Benchmark);
  rep.BenchmarkResults = buildTrials(pub, types);
  rep.Pricing = buildPricing(pub.Economics);
  rep.Labels = labels;
  // The eligibility is judged on norm, while the metadata itself is built from the scrubbed copy.
  rep.RawMetadata = buildRawMetadata(pub, measurementEligibility(norm));
  return rep;
}

}  // namespace korvanta::report
