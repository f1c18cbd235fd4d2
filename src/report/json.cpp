// The report document's JSON form: keys in format order, map keys sorted,
// omit-when-empty per key.
#include <algorithm>

#include "core/json_writer.h"
#include "report/internal.h"
#include "report/report.h"
#include "result/result_json.h"

namespace korvanta::report {

namespace detail {

// Rebuilds the value recursively. Objects get their keys inserted in sorted order, which fixes the
// output order because Json keeps the order of insertion, as the encoders below also rely on.
// Comparison is by byte, not by number or language: "10" comes before "9", and "Z" before "a".
Json sortedKeys(const Json& j) {
  if (j.is_array()) {
    Json out = Json::array();
    // Array elements keep their positions, since their order carries meaning; only objects inside
    // them are reordered.
    for (const auto& v : j) out.push_back(sortedKeys(v));
    return out;
  }
  // Texts, numbers, booleans and null end the recursion and are returned unchanged.
  if (!j.is_object()) return j;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sortedKeys(j.at(k));
  return out;
}

}  // namespace detail

namespace {

Json encode(const CPU& v) {
  Json j;
  core::JSONWriter w(j);
  w.omit("vendor", v.Vendor);
  w.omit("model", v.Model);
  w.omit("sockets", v.Sockets);
  w.omit("physicalCores", v.PhysicalCores);
  w.omit("logicalCores", v.LogicalCores);
  w.omit("governor", v.Governor);
  return j;
}

Json encode(const Memory& v) {
  Json j;
  core::JSONWriter w(j);
  // put writes the key whatever the value, whereas omit leaves an empty one out. Swapping the two
  // changes the document's shape, so an unknown total here still appears in the report.
  w.put("totalBytes", v.TotalBytes);
  w.omit("type", v.Type);
  w.omit("channels", v.Channels);
  w.omit("modules", v.Modules);
  w.omit("speedMtps", v.SpeedMtps);
  return j;
}

Json encode(const GPU& v) {
  Json j;
  core::JSONWriter w(j);
  w.put("index", v.Index);
  w.put("vendor", v.Vendor);
  w.put("model", v.Model);
  w.omit("driverVersion", v.DriverVersion);
  w.put("vramBytes", v.VRAMBytes);
  return j;
}

Json encode(const StorageDevice& v) {
  Json j;
  core::JSONWriter w(j);
  w.omit("mountPoint", v.MountPoint);
  w.omit("deviceName", v.DeviceName);
  w.omit("filesystemType", v.FilesystemType);
  w.put("storageType", v.StorageType);
  w.omit("model", v.Model);
  w.omit("vendor", v.Vendor);
  w.put("availableBytes", v.AvailableBytes);
  w.omit("totalBytes", v.TotalBytes);
  w.omit("readBandwidthMbps", v.ReadBandwidthMbps);
  w.omit("writeBandwidthMbps", v.WriteBandwidthMbps);
  return j;
}

Json encode(const NetworkDevice& v) {
  Json j;
  core::JSONWriter w(j);
  w.put("interfaceName", v.InterfaceName);
  w.omit("vendor", v.Vendor);
  w.omit("model", v.Model);
  w.omit("driverVersion", v.DriverVersion);
  w.put("linkSpeedMbps", v.LinkSpeedMbps);
  w.omit("mtu", v.MTU);
  w.omit("state", v.State);
  w.omit("infiniband", v.Infiniband);
  w.omit("roce", v.RoCE);
  return j;
}

// Must be declared before list. An unqualified call in a template finds the overloads visible at
// its definition, and the later argument-dependent lookup does not search this unnamed namespace,
// so without this line list could not encode trials.
Json encode(const BenchmarkTrial& v);

template <typename T>
Json list(const std::vector<T>& items) {
  // Starting from an array makes an empty vector come out as [] rather than null.
  Json a = Json::array();
  for (const auto& i : items) a.push_back(encode(i));
  return a;
}

Json encode(const System& v) {
  Json j;
  core::JSONWriter w(j);
  w.put("os", v.OS);
  w.omit("kernel", v.Kernel);
  w.put("architecture", v.Architecture);
  w.put("cpu", encode(v.CPU));
  w.put("memory", encode(v.Memory));
  // The three device lists are put unconditionally, so a system without GPUs is reported with
  // "gpus": [] and not with a missing key.
  w.put("gpus", list(v.GPUs));
  w.put("storage", list(v.Storage));
  w.put("network", list(v.Network));
  // The environment may be unset; the key is then left out, and the dereferences below are reached
  // only when it is set.
  if (v.Environment) {
    Json e;
    core::JSONWriter ew(e);
    ew.omit("cuda", v.Environment->CUDA);
    ew.omit("nccl", v.Environment->NCCL);
    ew.omit("python", v.Environment->Python);
    w.put("environment", e);
  }
  return j;
}

Json encode(const Model& v) {
  Json j;
  core::JSONWriter w(j);
  w.put("name", v.Name);
  w.put("source", v.Source);
  w.put("sourceRef", v.SourceRef);
  w.put("huggingFaceRepo", v.HuggingFaceRepo);
  w.omit("provider", v.Provider);
  w.omit("parameterCountBillions", v.ParameterCountBillions);
  w.omit("activatedParameterCountBillions", v.ActivatedParameterCountBillions);
  w.omit("bytesPerParameter", v.BytesPerParameter);
  w.omit("weightsDtype", v.WeightsDtype);
  w.omit("quantization", v.Quantization);
  w.omit("architecture", v.Architecture);
  w.omit("precision", v.Precision);
  w.omit("modelSizeBytes", v.ModelSizeBytes);
  w.put("modelSizeEstimated", v.ModelSizeEstimated);
  w.omit("contextLength", v.ContextLength);
  w.omit("dtype", v.Dtype);
  w.omit("kvCacheDtype", v.KVCacheDtype);
  w.put("revision", v.Revision);
  w.omit("localPathHash", v.LocalPathHash);
  return j;
}

Json encode(const Engine& v) {
  Json j;
  core::JSONWriter w(j);
  w.put("type", v.Type);
  w.put("version", v.Version);
  w.put("containerImage", v.ContainerImage);
  w.put("commitSha", v.CommitSHA);
  // The parameters are dereferenced without a test, so an Engine must hold them, even if empty,
  // before it is encoded. Sorting makes equal parameters give equal bytes regardless of the order
  // in which they were filled in.
  w.put("launchParameters", detail::sortedKeys(*v.LaunchParameters));
  return j;
}

Json encode(const Workload& v) {
  Json j;
  core::JSONWriter w(j);
  w.put("scenario", v.Scenario);
  w.put("concurrency", v.Concurrency);
  w.put("promptTokens", v.PromptTokens);
  w.put("outputTokens", v.OutputTokens);
  // The cached count and the totals go through optional and not omit, so they follow a different
  // rule for leaving a key out; keep the choice per field when editing.
  w.optional("cachedPromptTokens", v.CachedPromptTokens);
  w.omit("requests", v.Requests);
  w.optional("totalInputTokens", v.TotalInputTokens);
  w.optional("totalOutputTokens", v.TotalOutputTokens);
  w.optional("totalCachedPromptTokens", v.TotalCachedPromptTokens);
  w.omit("dataset", v.Dataset);
  // empty() is true for null, {} and [], so each of these leaves the key out. The parameters must
  // be present to be asked, as they are dereferenced first.
  if (!v.GenerationParameters->empty())
    w.put("generationParameters", detail::sortedKeys(*v.GenerationParameters));
  w.omit("workloadContractId", v.WorkloadContractID);
  return j;
}

// Every key is written even when its value is empty, so a report shows openly which inputs are
// blank.
Json encode(const Reproducibility& v) {
  Json j;
  core::JSONWriter w(j);
  w.put("protocolSchemaVersion", v.ProtocolSchemaVersion);
  w.put("workloadSeed", v.WorkloadSeed);
  w.put("corpusVersion", v.CorpusVersion);
  w.put("corpusSha256", v.CorpusSHA256);
  w.put("requestProtocol", v.RequestProtocol);
  w.put("generatorVersion", v.GeneratorVersion);
  w.put("promptTraceSha256", v.PromptTraceSHA256);
  w.put("modelContentSha256", v.ModelContentSHA256);
  w.put("engineBinarySha256", v.EngineBinarySHA256);
  return j;
}

Json encode(const Performance& v) {
  Json j;
  core::JSONWriter w(j);
  w.put("tokensPerSecond", v.TokensPerSecond);
  w.omit("outputTokensPerSecond", v.OutputTokensPerSecond);
  w.omit("inputTokensPerSecond", v.InputTokensPerSecond);
  w.omit("requestsPerSecond", v.RequestsPerSecond);
  // Request counts and the duration use optional while the rates and percentiles around them use
  // omit, so an empty rate disappears from the document.
  w.optional("successfulRequests", v.SuccessfulRequests);
  w.optional("failedRequests", v.FailedRequests);
  w.optional("timeoutRequests", v.TimeoutRequests);
  w.optional("measurementDurationSeconds", v.MeasurementDurationSeconds);
  w.omit("timeToFirstTokenMsP50", v.TimeToFirstTokenMsP50);
  w.omit("timeToFirstTokenMsP95", v.TimeToFirstTokenMsP95);
  w.omit("timePerOutputTokenMsP50", v.TimePerOutputTokenMsP50);
  w.omit("timePerOutputTokenMsP95", v.TimePerOutputTokenMsP95);
  w.omit("timePerOutputTokenMsP99", v.TimePerOutputTokenMsP99);
  w.omit("latencyMsP50", v.LatencyMsP50);
  w.omit("latencyMsP95", v.LatencyMsP95);
  w.omit("latencyMsP99", v.LatencyMsP99);
  w.omit("systemPowerWattsAvg", v.SystemPowerWattsAvg);
  w.omit("gpuPowerWattsAvg", v.GPUPowerWattsAvg);
  w.omit("vramUsedBytesPeak", v.VRAMUsedBytesPeak);
  return j;
}

Json encode(const BenchmarkTrial& v) {
  Json j;
  core::JSONWriter w(j);
  w.put("profile", v.Profile);
  w.put("phase", v.Phase);
  w.put("launchParameters", detail::sortedKeys(*v.LaunchParameters));
  Json metrics;
  // The metrics are written by the result package's own encoder, so a change to its format also
  // changes the report.
  result::to_json(metrics, v.Metrics);
  w.put("metrics", metrics);
  w.put("selectionScore", v.SelectionScore);
  // These two flags are written when false as well, while selected below goes through omit.
  w.put("success", v.Success);
  w.put("meetsSlo", v.MeetsSLO);
  w.omit("selected", v.Selected);
  w.omit("error", v.Error);
  return j;
}

Json encode(const Pricing& v) {
  Json j;
  core::JSONWriter w(j);
  // The three token prices and the currency are always present; only the hourly figures may be
  // left out.
  w.put("inputTokenPricePerMillion", v.InputTokenPricePerMillion);
  w.put("outputTokenPricePerMillion", v.OutputTokenPricePerMillion);
  w.put("cachedPromptTokenPricePerMillion", v.CachedPromptTokenPricePerMillion);
  w.omit("hardwareHourlyCost", v.HardwareHourlyCost);
  w.omit("estimatedRevenuePerHour", v.EstimatedRevenuePerHour);
  w.put("currency", v.Currency);
  return j;
}

// Both public forms come through here, so they share the same keys, order and treatment of bad
// text. A negative indent gives a single line without added white space.
std::string dump(const Report& r, int indent) {
  Json j;
  to_json(j, r);
  // Texts from the result may hold invalid UTF-8; they are sent with the
  // replacement character rather than failing the whole report.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The order of the calls is the order of the keys in the document. Reordering them changes the
// bytes sent and with them the SHA-256 by which the service recognises a repeated report.
void to_json(Json& j, const Report& r) {
  core::JSONWriter w(j);
  w.put("clientRunId", r.ClientRunID);
  w.omit("visibility", r.Visibility);
  Json submitter;
  core::JSONWriter sw(submitter);
  sw.put("cliVersion", r.Submitter.CLIVersion);
  sw.put("measuredAt", r.Submitter.MeasuredAt);
  w.put("submitter", submitter);
  w.put("system", encode(r.System));
  w.put("model", encode(r.Model));
  w.put("engine", encode(r.Engine));
  w.put("workload", encode(r.Workload));
  w.put("reproducibility", encode(r.Reproducibility));
  w.put("performance", encode(r.Performance));
  // Unlike the device lists of the system, an empty list of trials leaves its key out altogether.
  if (!r.BenchmarkResults.empty()) w.put("benchmarkResults", list(r.BenchmarkResults));
  w.put("pricing", encode(r.Pricing));
  if (!r.Labels.empty()) {
    Json labels = Json::object();
    // Labels are inserted in the container's own iteration order without passing through
    // sortedKeys, so a stable output depends on that container being ordered.
    for (const auto& [k, v] : r.Labels) labels[k] = v;
    w.put("labels", labels);
  }
  // buildRawMetadata already returns sorted keys; sorting again keeps the order for metadata set
  // in another way.
  if (!r.RawMetadata->empty()) w.put("rawMetadata", detail::sortedKeys(*r.RawMetadata));
}

// The two forms differ only in white space, yet that is enough to give them different checksums.
std::string toJSON(const Report& r) { return dump(r, -1); }
std::string toJSONIndent(const Report& r) { return dump(r, 2); }

}  // namespace korvanta::report
