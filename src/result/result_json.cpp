#include "result/result_json.h"

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_writer.h"

namespace korvanta::result {
namespace {

using Json = nlohmann::ordered_json;

void requireObject(const Json& j, const char* what) {
  if (!j.is_object()) {
    throw Json::type_error::create(
        302, std::string(what) + " must be an object, not " + j.type_name(), &j);
  }
}

// Missing and null keys keep the zero value already in the record.
template <typename T>
void read(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

}  // namespace

void to_json(Json& j, const GPUSpec& v) {
  core::JSONWriter w(j);
  w.put("index", v.Index);
  w.put("model", v.Model);
  w.put("vram_gb", v.VRAMGB);
  w.omit("driver_version", v.DriverVersion);
}

void from_json(const Json& j, GPUSpec& v) {
  requireObject(j, "gpu");
  read(j, "index", v.Index);
  read(j, "model", v.Model);
  read(j, "vram_gb", v.VRAMGB);
  read(j, "driver_version", v.DriverVersion);
}

void to_json(Json& j, const NetworkDevice& v) {
  core::JSONWriter w(j);
  w.put("interface_name", v.InterfaceName);
  w.omit("vendor", v.Vendor);
  w.omit("model", v.Model);
  w.omit("driver", v.Driver);
  w.omit("link_speed_mbps", v.LinkSpeedMbps);
  w.omit("mtu", v.MTU);
  w.omit("state", v.State);
  w.omit("infiniband", v.Infiniband);
  w.omit("roce", v.RoCE);
}

void from_json(const Json& j, NetworkDevice& v) {
  requireObject(j, "network device");
  read(j, "interface_name", v.InterfaceName);
  read(j, "vendor", v.Vendor);
  read(j, "model", v.Model);
  read(j, "driver", v.Driver);
  read(j, "link_speed_mbps", v.LinkSpeedMbps);
  read(j, "mtu", v.MTU);
  read(j, "state", v.State);
  read(j, "infiniband", v.Infiniband);
  read(j, "roce", v.RoCE);
}

void to_json(Json& j, const HostInfo& v) {
  core::JSONWriter w(j);
  w.omit("gpus", v.GPUs);
  w.omit("gpu_model_summary", v.GPUModelSummary);
  w.put("gpu_model", v.GPUModel);
  w.put("gpu_count", v.GPUCount);
  w.put("vram_gb_per_gpu", v.VRAMGBPerGPU);
  w.omit("cpu_model", v.CPUModel);
  w.omit("cpu_cores", v.CPUCores);
  w.omit("cpu_physical_cores", v.CPUPhysicalCores);
  w.omit("cpu_sockets", v.CPUSockets);
  w.omit("ram_gb", v.RAMGB);
  w.omit("memory_type", v.MemoryType);
  w.omit("memory_channels", v.MemoryChannels);
  w.omit("memory_modules", v.MemoryModules);
  w.omit("memory_speed_mtps", v.MemorySpeedMTps);
  w.omit("cuda_version", v.CUDAVersion);
  w.omit("driver_version", v.DriverVersion);
  w.omit("os", v.OS);
  w.omit("kernel", v.Kernel);
  w.omit("architecture", v.Architecture);
  w.omit("network", v.Network);
}

void from_json(const Json& j, HostInfo& v) {
  requireObject(j, "host");
  read(j, "gpus", v.GPUs);
  read(j, "gpu_model_summary", v.GPUModelSummary);
  read(j, "gpu_model", v.GPUModel);
  read(j, "gpu_count", v.GPUCount);
  read(j, "vram_gb_per_gpu", v.VRAMGBPerGPU);
  read(j, "cpu_model", v.CPUModel);
  read(j, "cpu_cores", v.CPUCores);
  read(j, "cpu_physical_cores", v.CPUPhysicalCores);
  read(j, "cpu_sockets", v.CPUSockets);
  read(j, "ram_gb", v.RAMGB);
  read(j, "memory_type", v.MemoryType);
  read(j, "memory_channels", v.MemoryChannels);
  read(j, "memory_modules", v.MemoryModules);
  read(j, "memory_speed_mtps", v.MemorySpeedMTps);
  read(j, "cuda_version", v.CUDAVersion);
  read(j, "driver_version", v.DriverVersion);
  read(j, "os", v.OS);
  read(j, "kernel", v.Kernel);
  read(j, "architecture", v.Architecture);
  read(j, "network", v.Network);
}

void to_json(Json& j, const ModelInfo& v) {
  core::JSONWriter w(j);
  w.put("id", v.ID);
  w.put("hf_repo", v.HFRepo);
  w.omit("publisher", v.Publisher);
  w.omit("architecture", v.Architecture);
  w.omit("params_b", v.ParamsB);
  w.put("quantization", v.Quantization);
  w.omit("precision", v.Precision);
  w.omit("context_length", v.ContextLength);
  w.omit("dtype", v.DType);
  w.omit("kv_cache_dtype", v.KVCacheDType);
  w.omit("model_size_bytes", v.ModelSizeBytes);
  w.put("model_size_estimated", v.ModelSizeEstimated);
  w.omit("revision", v.Revision);
  w.omit("content_manifest_version", v.ContentManifestVersion);
  w.omit("content_file_count", v.ContentFileCount);
  w.omit("content_sha256", v.ContentSHA256);
}

void from_json(const Json& j, ModelInfo& v) {
  requireObject(j, "model");
  read(j, "id", v.ID);
  read(j, "hf_repo", v.HFRepo);
  read(j, "publisher", v.Publisher);
  read(j, "architecture", v.Architecture);
  read(j, "params_b", v.ParamsB);
  read(j, "quantization", v.Quantization);
  read(j, "precision", v.Precision);
  read(j, "context_length", v.ContextLength);
  read(j, "dtype", v.DType);
  read(j, "kv_cache_dtype", v.KVCacheDType);
  read(j, "model_size_bytes", v.ModelSizeBytes);
  read(j, "model_size_estimated", v.ModelSizeEstimated);
  read(j, "revision", v.Revision);
  read(j, "content_manifest_version", v.ContentManifestVersion);
  read(j, "content_file_count", v.ContentFileCount);
  read(j, "content_sha256", v.ContentSHA256);
}

void to_json(Json& j, const EngineInfo& v) {
  core::JSONWriter w(j);
  w.put("name", v.Name);
  w.omit("version", v.Version);
  w.omit("model_source", v.ModelSource);
  w.omit("install_command", v.InstallCommand);
  w.omit("model_pull_command", v.ModelPullCommand);
  w.omit("start_command", v.StartCommand);
  w.omit("dtype", v.DType);
  w.omit("kv_cache_dtype", v.KVCacheDType);
  w.omit("binary_sha256", v.BinarySHA256);
  w.omit("binary_coverage", v.BinaryCoverage);
}

void from_json(const Json& j, EngineInfo& v) {
  requireObject(j, "engine");
  read(j, "name", v.Name);
  read(j, "version", v.Version);
  read(j, "model_source", v.ModelSource);
  read(j, "install_command", v.InstallCommand);
  read(j, "model_pull_command", v.ModelPullCommand);
  read(j, "start_command", v.StartCommand);
  read(j, "dtype", v.DType);
  read(j, "kv_cache_dtype", v.KVCacheDType);
  read(j, "binary_sha256", v.BinarySHA256);
  read(j, "binary_coverage", v.BinaryCoverage);
}

void to_json(Json& j, const Benchmark& v) {
  core::JSONWriter w(j);
  w.put("scenario", v.Scenario);
  w.omit("workload_profile", v.WorkloadProfile);
  w.put("tokens_per_second", v.TokensPerSecond);
  w.omit("input_tokens_per_second", v.InputTokensPerSecond);
  w.omit("total_tokens_per_second", v.TotalTokensPerSecond);
  w.omit("steady_state_tokens_per_second", v.SteadyStateTokensPerSecond);
  w.omit("requests_per_second", v.RequestsPerSecond);
  w.omit("goodput_requests_per_second", v.GoodputRequestsPerSecond);
  w.omit("ttft_slo_ms", v.TTFTSLOMS);
  w.omit("latency_slo_ms", v.LatencySLOMS);
  w.omit("peak_output_tokens_per_second", v.PeakOutputTokensPerSecond);
  w.omit("system_power_watts_avg", v.SystemPowerWattsAvg);
  w.omit("gpu_power_watts_avg", v.GPUPowerWattsAvg);
  w.omit("time_to_first_token_ms", v.TimeToFirstTokenMS);
  w.omit("time_to_first_token_p50_ms", v.TimeToFirstTokenP50MS);
  w.omit("time_to_first_token_p95_ms", v.TimeToFirstTokenP95MS);
  w.omit("tpot_mean_ms", v.TPOTMeanMS);
  w.omit("tpot_p50_ms", v.TPOTP50MS);
  w.omit("tpot_p95_ms", v.TPOTP95MS);
  w.omit("tpot_p99_ms", v.TPOTP99MS);
  w.omit("itl_mean_ms", v.ITLMeanMS);
  w.omit("itl_p50_ms", v.ITLP50MS);
  w.omit("itl_p95_ms", v.ITLP95MS);
  w.omit("stream_chunk_latency_mean_ms", v.StreamChunkLatencyMeanMS);
  w.omit("stream_chunk_latency_p50_ms", v.StreamChunkLatencyP50MS);
  w.omit("stream_chunk_latency_p95_ms", v.StreamChunkLatencyP95MS);
  w.omit("latency_mean_ms", v.LatencyMeanMS);
  w.omit("latency_p50_ms", v.LatencyP50MS);
  w.omit("latency_p95_ms", v.LatencyP95MS);
  w.omit("latency_p99_ms", v.LatencyP99MS);
  w.omit("prompt_tokens", v.PromptTokens);
  w.omit("input_tokens", v.InputTokens);
  w.omit("total_input_tokens", v.TotalInputTokens);
  w.omit("cached_prompt_tokens", v.CachedPromptTokens);
  w.omit("total_cached_prompt_tokens", v.TotalCachedPromptTokens);
  w.omit("cached_prompt_tokens_observed", v.CachedPromptTokensObserved);
  w.omit("output_tokens", v.OutputTokens);
  w.omit("total_output_tokens", v.TotalOutputTokens);
  w.omit("max_output_tokens", v.MaxOutputTokens);
  w.put("temperature", v.Temperature);
  w.omit("input_tokens_estimated", v.InputTokensEstimated);
  w.omit("output_tokens_estimated", v.OutputTokensEstimated);
  w.omit("tokens_per_second_estimated", v.TokensPerSecondEstimated);
  w.omit("peak_throughput_estimated", v.PeakThroughputEstimated);
  w.omit("steady_throughput_estimated", v.SteadyThroughputEstimated);
  w.omit("concurrency", v.Concurrency);
  w.omit("peak_concurrency", v.PeakConcurrency);
  w.omit("repetitions", v.Repetitions);
  w.omit("successful_requests", v.SuccessfulRequests);
  w.omit("failed_requests", v.FailedRequests);
  w.omit("timeout_requests", v.TimeoutRequests);
  w.omit("failure_rate", v.FailureRate);
  w.omit("cache_hit_rate", v.CacheHitRate);
  w.omit("expected_cache_hit_rate", v.ExpectedCacheHitRate);
  w.omit("cache_hits", v.CacheHits);
  w.omit("cache_queries", v.CacheQueries);
  w.omit("measurement_duration_seconds", v.MeasurementDurationSeconds);
  w.omit("steady_state_duration_seconds", v.SteadyStateDurationSeconds);
  w.omit("workload_seed", v.WorkloadSeed);
  w.omit("workload_corpus_version", v.WorkloadCorpusVersion);
  w.omit("workload_corpus_sha256", v.WorkloadCorpusSHA256);
  w.omit("workload_generator_version", v.WorkloadGeneratorVersion);
  w.omit("prompt_trace_sha256", v.PromptTraceSHA256);
  w.omit("inference_protocol", v.InferenceProtocol);
  w.omit("quick_test", v.QuickTest);
  w.omit("winner_validated", v.WinnerValidated);
}

void from_json(const Json& j, Benchmark& v) {
  requireObject(j, "benchmark");
  read(j, "scenario", v.Scenario);
  read(j, "workload_profile", v.WorkloadProfile);
  read(j, "tokens_per_second", v.TokensPerSecond);
  read(j, "input_tokens_per_second", v.InputTokensPerSecond);
  read(j, "total_tokens_per_second", v.TotalTokensPerSecond);
  read(j, "steady_state_tokens_per_second", v.SteadyStateTokensPerSecond);
  read(j, "requests_per_second", v.RequestsPerSecond);
  read(j, "goodput_requests_per_second", v.GoodputRequestsPerSecond);
  read(j, "ttft_slo_ms", v.TTFTSLOMS);
  read(j, "latency_slo_ms", v.LatencySLOMS);
  read(j, "peak_output_tokens_per_second", v.PeakOutputTokensPerSecond);
  read(j, "system_power_watts_avg", v.SystemPowerWattsAvg);
  read(j, "gpu_power_watts_avg", v.GPUPowerWattsAvg);
  read(j, "time_to_first_token_ms", v.TimeToFirstTokenMS);
  read(j, "time_to_first_token_p50_ms", v.TimeToFirstTokenP50MS);
  read(j, "time_to_first_token_p95_ms", v.TimeToFirstTokenP95MS);
  read(j, "tpot_mean_ms", v.TPOTMeanMS);
  read(j, "tpot_p50_ms", v.TPOTP50MS);
  read(j, "tpot_p95_ms", v.TPOTP95MS);
  read(j, "tpot_p99_ms", v.TPOTP99MS);
  read(j, "itl_mean_ms", v.ITLMeanMS);
  read(j, "itl_p50_ms", v.ITLP50MS);
  read(j, "itl_p95_ms", v.ITLP95MS);
  read(j, "stream_chunk_latency_mean_ms", v.StreamChunkLatencyMeanMS);
  read(j, "stream_chunk_latency_p50_ms", v.StreamChunkLatencyP50MS);
  read(j, "stream_chunk_latency_p95_ms", v.StreamChunkLatencyP95MS);
  read(j, "latency_mean_ms", v.LatencyMeanMS);
  read(j, "latency_p50_ms", v.LatencyP50MS);
  read(j, "latency_p95_ms", v.LatencyP95MS);
  read(j, "latency_p99_ms", v.LatencyP99MS);
  read(j, "prompt_tokens", v.PromptTokens);
  read(j, "input_tokens", v.InputTokens);
  read(j, "total_input_tokens", v.TotalInputTokens);
  read(j, "cached_prompt_tokens", v.CachedPromptTokens);
  read(j, "total_cached_prompt_tokens", v.TotalCachedPromptTokens);
  read(j, "cached_prompt_tokens_observed", v.CachedPromptTokensObserved);
  read(j, "output_tokens", v.OutputTokens);
  read(j, "total_output_tokens", v.TotalOutputTokens);
  read(j, "max_output_tokens", v.MaxOutputTokens);
  read(j, "temperature", v.Temperature);
  read(j, "input_tokens_estimated", v.InputTokensEstimated);
  read(j, "output_tokens_estimated", v.OutputTokensEstimated);
  read(j, "tokens_per_second_estimated", v.TokensPerSecondEstimated);
  read(j, "peak_throughput_estimated", v.PeakThroughputEstimated);
  read(j, "steady_throughput_estimated", v.SteadyThroughputEstimated);
  read(j, "concurrency", v.Concurrency);
  read(j, "peak_concurrency", v.PeakConcurrency);
  read(j, "repetitions", v.Repetitions);
  read(j, "successful_requests", v.SuccessfulRequests);
  read(j, "failed_requests", v.FailedRequests);
  read(j, "timeout_requests", v.TimeoutRequests);
  read(j, "failure_rate", v.FailureRate);
  read(j, "cache_hit_rate", v.CacheHitRate);
  read(j, "expected_cache_hit_rate", v.ExpectedCacheHitRate);
  read(j, "cache_hits", v.CacheHits);
  read(j, "cache_queries", v.CacheQueries);
  read(j, "measurement_duration_seconds", v.MeasurementDurationSeconds);
  read(j, "steady_state_duration_seconds", v.SteadyStateDurationSeconds);
  read(j, "workload_seed", v.WorkloadSeed);
  read(j, "workload_corpus_version", v.WorkloadCorpusVersion);
  read(j, "workload_corpus_sha256", v.WorkloadCorpusSHA256);
  read(j, "workload_generator_version", v.WorkloadGeneratorVersion);
  read(j, "prompt_trace_sha256", v.PromptTraceSHA256);
  read(j, "inference_protocol", v.InferenceProtocol);
  read(j, "quick_test", v.QuickTest);
  read(j, "winner_validated", v.WinnerValidated);
}

void to_json(Json& j, const BenchmarkTrial& v) {
  core::JSONWriter w(j);
  w.put("profile", v.Profile);
  w.put("phase", v.Phase);
  w.omit("start_command", v.StartCommand);
  w.put("benchmark", v.Benchmark);
  w.omit("selection_score", v.SelectionScore);
  w.put("success", v.Success);
  w.put("meets_slo", v.MeetsSLO);
  w.omit("selected", v.Selected);
  w.omit("error", v.Error);
}

void from_json(const Json& j, BenchmarkTrial& v) {
  requireObject(j, "benchmark trial");
  read(j, "profile", v.Profile);
  read(j, "phase", v.Phase);
  read(j, "start_command", v.StartCommand);
  read(j, "benchmark", v.Benchmark);
  read(j, "selection_score", v.SelectionScore);
  read(j, "success", v.Success);
  read(j, "meets_slo", v.MeetsSLO);
  read(j, "selected", v.Selected);
  read(j, "error", v.Error);
}

void to_json(Json& j, const Economics& v) {
  core::JSONWriter w(j);
  w.put("input_price_per_1m", v.InputPricePer1M);
  w.put("output_price_per_1m", v.OutputPricePer1M);
  w.put("gpu_cost_per_hour", v.GPUCostPerHour);
  w.put("utilization", v.Utilization);
  w.put("platform_fee_percent", v.PlatformFeePercent);
  w.put("estimated_revenue_per_hour", v.RevenuePerHour);
  w.put("estimated_profit_per_hour", v.ProfitPerHour);
  w.put("estimated_profit_per_day", v.ProfitPerDay);
}

void from_json(const Json& j, Economics& v) {
  requireObject(j, "economics");
  read(j, "input_price_per_1m", v.InputPricePer1M);
  read(j, "output_price_per_1m", v.OutputPricePer1M);
  read(j, "gpu_cost_per_hour", v.GPUCostPerHour);
  read(j, "utilization", v.Utilization);
  read(j, "platform_fee_percent", v.PlatformFeePercent);
  read(j, "estimated_revenue_per_hour", v.RevenuePerHour);
  read(j, "estimated_profit_per_hour", v.ProfitPerHour);
  read(j, "estimated_profit_per_day", v.ProfitPerDay);
}

void to_json(Json& j, const BenchmarkResult& v) {
  core::JSONWriter w(j);
  w.put("schema_version", v.SchemaVersion);
  w.omit("measurementProvenance", v.MeasurementProvenance);
  w.put("host", v.Host);
  w.put("model", v.Model);
  w.put("engine", v.Engine);
  w.put("benchmark", v.Benchmark);
  w.omit("benchmark_results", v.BenchmarkResults);
  if (v.Economics) w.put("economics", *v.Economics);
  w.omit("reason", v.Reason);
}

void from_json(const Json& j, BenchmarkResult& v) {
  requireObject(j, "benchmark result");
  read(j, "schema_version", v.SchemaVersion);
  read(j, "measurementProvenance", v.MeasurementProvenance);
  read(j, "host", v.Host);
  read(j, "model", v.Model);
  read(j, "engine", v.Engine);
  read(j, "benchmark", v.Benchmark);
  read(j, "benchmark_results", v.BenchmarkResults);
  auto econ = j.find("economics");
  if (econ != j.end() && !econ->is_null()) {
    struct Economics e;
    econ->get_to(e);
    v.Economics = e;
  }
  read(j, "reason", v.Reason);
}

namespace {

std::string dump(const BenchmarkResult& r, int indent) {
  Json j = r;
  // Invalid UTF-8 in a tool's output must not make the record unwritable.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string toJSON(const BenchmarkResult& r) { return dump(r, -1); }

std::string toJSONIndent(const BenchmarkResult& r) { return dump(r, 2); }

core::Result<BenchmarkResult> fromJSON(std::string_view text) {
  try {
    Json j = Json::parse(text);
    // A missing schema_version must not read as the current one.
    BenchmarkResult r;
    r.SchemaVersion = 0;
    from_json(j, r);
    return r;
  } catch (const Json::exception& e) {
    return core::fail(core::errorf("decode benchmark result: {}", e.what()));
  }
}

}  // namespace korvanta::result
