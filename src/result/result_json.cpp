/*
 * Converts result records to and from JSON by walking one table of fields per record, so that
 * writing and reading share the same keys. The to_json and from_json hooks pass a record and its
 * table to writeRecord() or readRecord(), and nested records and lists come back through the hooks
 * for their own types. Static assertions tie the tables to the structs at build time. The text
 * functions at the end build or parse a whole document and turn JSON exceptions raised while
 * decoding into an error result.
 */
#include "result/result_json.h"

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "core/error.h"
#include "core/json_writer.h"
#include "result/fields.h"
#include "result/measurement.h"

namespace korvanta::result {
namespace {

using Json = nlohmann::ordered_json;

// Short names for the table rows. A row that names neither takes the default set in
// result/fields.h.
constexpr Emit kAlways = Emit::Always;
// Leaving an empty value out loses nothing on the way back, because readRecord() keeps the
// member's default when the key is missing.
constexpr Emit kOmit = Emit::OmitEmpty;

// Lets writeRecord() and readRecord() choose a branch at compile time. It matches the plain type
// only, so both strip const and references from the member's type before asking.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The records' tables, in JSON key order. The measurement's own table is in
// result/measurement.h because the benchmark and the store walk it too.
constexpr auto kGPUSpecFields = std::tuple{
    Field{"index", &GPUSpec::Index, kAlways},
    Field{"model", &GPUSpec::Model, kAlways},
    Field{"vram_gb", &GPUSpec::VRAMGB, kAlways},
    Field{"driver_version", &GPUSpec::DriverVersion},
};

// The row order is the key order in the output, so moving a row changes the written format even
// though reading looks keys up by name.
constexpr auto kNetworkDeviceFields = std::tuple{
    Field{"interface_name", &NetworkDevice::InterfaceName, kAlways},
    Field{"vendor", &NetworkDevice::Vendor},
    Field{"model", &NetworkDevice::Model},
    Field{"driver", &NetworkDevice::Driver},
    Field{"link_speed_mbps", &NetworkDevice::LinkSpeedMbps},
    Field{"mtu", &NetworkDevice::MTU},
    Field{"state", &NetworkDevice::State},
    Field{"infiniband", &NetworkDevice::Infiniband},
    Field{"roce", &NetworkDevice::RoCE},
};

// The three kAlways rows appear even for an empty host, so a remote result still carries
// gpu_model, gpu_count and vram_gb_per_gpu with empty or zero values.
constexpr auto kHostFields = std::tuple{
    Field{"gpus", &HostInfo::GPUs},
    Field{"gpu_model_summary", &HostInfo::GPUModelSummary},
    Field{"gpu_model", &HostInfo::GPUModel, kAlways},
    Field{"gpu_count", &HostInfo::GPUCount, kAlways},
    Field{"vram_gb_per_gpu", &HostInfo::VRAMGBPerGPU, kAlways},
    Field{"cpu_model", &HostInfo::CPUModel},
    Field{"cpu_cores", &HostInfo::CPUCores},
    Field{"cpu_physical_cores", &HostInfo::CPUPhysicalCores},
    Field{"cpu_sockets", &HostInfo::CPUSockets},
    Field{"ram_gb", &HostInfo::RAMGB},
    Field{"memory_type", &HostInfo::MemoryType},
    Field{"memory_channels", &HostInfo::MemoryChannels},
    Field{"memory_modules", &HostInfo::MemoryModules},
    Field{"memory_speed_mtps", &HostInfo::MemorySpeedMTps},
    Field{"cuda_version", &HostInfo::CUDAVersion},
    Field{"driver_version", &HostInfo::DriverVersion},
    Field{"os", &HostInfo::OS},
    Field{"kernel", &HostInfo::Kernel},
    Field{"architecture", &HostInfo::Architecture},
    Field{"network", &HostInfo::Network},
};

// The two Never rows at the end are neither written nor read. They are listed because the
// assertion below wants a row for each member.
constexpr auto kModelFields = std::tuple{
    Field{"id", &ModelInfo::ID, kAlways},
    Field{"hf_repo", &ModelInfo::HFRepo, kAlways},
    Field{"publisher", &ModelInfo::Publisher},
    Field{"architecture", &ModelInfo::Architecture},
    Field{"params_b", &ModelInfo::ParamsB},
    Field{"quantization", &ModelInfo::Quantization, kAlways},
    Field{"precision", &ModelInfo::Precision},
    Field{"context_length", &ModelInfo::ContextLength},
    Field{"dtype", &ModelInfo::DType},
    Field{"kv_cache_dtype", &ModelInfo::KVCacheDType},
    Field{"model_size_bytes", &ModelInfo::ModelSizeBytes},
    Field{"model_size_estimated", &ModelInfo::ModelSizeEstimated, kAlways},
    Field{"revision", &ModelInfo::Revision},
    Field{"content_manifest_version", &ModelInfo::ContentManifestVersion},
    Field{"content_file_count", &ModelInfo::ContentFileCount},
    Field{"content_sha256", &ModelInfo::ContentSHA256},
    // For the report builder only; the manifest can name private paths.
    Field{"", &ModelInfo::ContentManifest, Emit::Never},
    Field{"", &ModelInfo::ContentManifestPath, Emit::Never},
};

constexpr auto kEngineFields = std::tuple{
    Field{"name", &EngineInfo::Name, kAlways},
    Field{"version", &EngineInfo::Version},
    Field{"model_source", &EngineInfo::ModelSource},
    Field{"install_command", &EngineInfo::InstallCommand},
    Field{"model_pull_command", &EngineInfo::ModelPullCommand},
    Field{"start_command", &EngineInfo::StartCommand},
    Field{"dtype", &EngineInfo::DType},
    Field{"kv_cache_dtype", &EngineInfo::KVCacheDType},
    Field{"binary_sha256", &EngineInfo::BinarySHA256},
    Field{"binary_coverage", &EngineInfo::BinaryCoverage},
};

// These members are optional, so writeRecord() goes by presence and a count of 0 stays distinct
// from a count that was not kept.
constexpr auto kRunCountsFields = std::tuple{
    Field{"output_tokens", &RunCounts::OutputTokens},
    Field{"input_tokens", &RunCounts::InputTokens},
    Field{"requests", &RunCounts::Requests},
};

constexpr auto kServerCountersFields = std::tuple{
    Field{"verdict", &ServerCounters::Verdict, kAlways},
    Field{"reason", &ServerCounters::Reason},
    Field{"relative_difference", &ServerCounters::RelativeDifference},
    Field{"source", &ServerCounters::Source},
    Field{"server", &ServerCounters::Server, kAlways},
    Field{"client", &ServerCounters::Client, kAlways},
};

constexpr auto kTrialFields = std::tuple{
    Field{"profile", &BenchmarkTrial::Profile, kAlways},
    Field{"phase", &BenchmarkTrial::Phase, kAlways},
    Field{"start_command", &BenchmarkTrial::StartCommand},
    Field{"benchmark", &BenchmarkTrial::Benchmark, kAlways},
    Field{"selection_score", &BenchmarkTrial::SelectionScore},
    Field{"success", &BenchmarkTrial::Success, kAlways},
    Field{"meets_slo", &BenchmarkTrial::MeetsSLO, kAlways},
    Field{"selected", &BenchmarkTrial::Selected},
    Field{"error", &BenchmarkTrial::Error},
};

// The revenue and profit keys start with "estimated_" although the members do not. All the rows
// are kAlways, so a price or profit of zero is shown as a figure and not dropped.
constexpr auto kEconomicsFields = std::tuple{
    Field{"input_price_per_1m", &Economics::InputPricePer1M, kAlways},
    Field{"output_price_per_1m", &Economics::OutputPricePer1M, kAlways},
    Field{"gpu_cost_per_hour", &Economics::GPUCostPerHour, kAlways},
    Field{"utilization", &Economics::Utilization, kAlways},
    Field{"platform_fee_percent", &Economics::PlatformFeePercent, kAlways},
    Field{"estimated_revenue_per_hour", &Economics::RevenuePerHour, kAlways},
    Field{"estimated_profit_per_hour", &Economics::ProfitPerHour, kAlways},
    Field{"estimated_profit_per_day", &Economics::ProfitPerDay, kAlways},
};

// measurementProvenance is spelled in camel case, unlike its neighbours. Changing the spelling
// would make stored documents read back with an empty provenance and no error, since missing keys
// are tolerated, and Validate() treats an empty provenance like a local one.
constexpr auto kResultFields = std::tuple{
    Field{"schema_version", &BenchmarkResult::SchemaVersion, kAlways},
    Field{"measurementProvenance", &BenchmarkResult::MeasurementProvenance},
    Field{"host", &BenchmarkResult::Host, kAlways},
    Field{"model", &BenchmarkResult::Model, kAlways},
    Field{"engine", &BenchmarkResult::Engine, kAlways},
    Field{"benchmark", &BenchmarkResult::Benchmark, kAlways},
    Field{"benchmark_results", &BenchmarkResult::BenchmarkResults},
    Field{"economics", &BenchmarkResult::Economics},
    Field{"reason", &BenchmarkResult::Reason},
};

// A member added to a record without a row in its table fails the build here.
static_assert(coversEachMemberOnce<GPUSpec>(kGPUSpecFields) && keysAreDistinct(kGPUSpecFields));
static_assert(coversEachMemberOnce<NetworkDevice>(kNetworkDeviceFields) &&
              keysAreDistinct(kNetworkDeviceFields));
static_assert(coversEachMemberOnce<HostInfo>(kHostFields) && keysAreDistinct(kHostFields));
static_assert(coversEachMemberOnce<ModelInfo>(kModelFields) && keysAreDistinct(kModelFields));
static_assert(coversEachMemberOnce<EngineInfo>(kEngineFields) && keysAreDistinct(kEngineFields));
// This table comes from result/measurement.h but is checked here with the rest, so a new
// measurement member needs its row there.
static_assert(coversEachMemberOnce<Benchmark>(kBenchmarkFields) &&
              keysAreDistinct(kBenchmarkFields));
static_assert(coversEachMemberOnce<RunCounts>(kRunCountsFields) &&
              keysAreDistinct(kRunCountsFields));
static_assert(coversEachMemberOnce<ServerCounters>(kServerCountersFields) &&
              keysAreDistinct(kServerCountersFields));
static_assert(coversEachMemberOnce<BenchmarkTrial>(kTrialFields) && keysAreDistinct(kTrialFields));
static_assert(coversEachMemberOnce<Economics>(kEconomicsFields) &&
              keysAreDistinct(kEconomicsFields));
static_assert(coversEachMemberOnce<BenchmarkResult>(kResultFields) &&
              keysAreDistinct(kResultFields));

// Without this check an array or a string would decode as a record full of defaults, because
// find() on a JSON value that is not an object just returns end(). The exception is one of the
// library's own, so fromJSON() catches it with the others; for a host given as a list the message
// includes "host must be an object, not array".
void requireObject(const Json& j, const char* what) {
  if (!j.is_object()) {
    throw Json::type_error::create(
        302, std::string(what) + " must be an object, not " + j.type_name(), &j);
  }
}

// Writes the members in table order. The branch depends on the member's type, and the row's emit
// rule is consulted only in the last two branches.
template <typename Table, typename Rec>
void writeRecord(Json& j, const Rec& v, const Table& table) {
  core::JSONWriter w(j);
  forEachField(table, [&](const auto& f) {
    const auto& value = v.*f.member;
    using T = std::remove_cvref_t<decltype(value)>;
    // Optionals must be tested first: they are not arithmetic and have no empty(), so they would
    // otherwise be taken for nested records. Their emit rule is not looked at.
    if constexpr (IsOptional<T>::value) {
      w.optional(f.key, value);
    } else if constexpr (std::is_arithmetic_v<T> || requires { value.empty(); }) {
      // Numbers, flags, strings and lists come here, and so does HostInfo, because it has an
      // empty() method. The host is therefore written whole only because its row says kAlways;
      // with kOmit an empty one would go through omit(). A Never row matches neither test and
      // writes nothing.
      if (f.emit == kAlways) w.put(f.key, value);
      if (f.emit == kOmit) w.omit(f.key, value);
    } else {
      // A nested record is written whole, whatever its row says.
      if (f.emit != Emit::Never) w.put(f.key, value);
    }
  });
}

// Missing and null keys keep the zero value already in the record.
template <typename Table, typename Rec>
void readRecord(const Json& j, Rec& v, const Table& table, const char* what) {
  // The name in what is used only for the error message.
  requireObject(j, what);
  forEachField(table, [&](const auto& f) {
    // Never rows have an empty key, so without this return a document with a "" key could fill the
    // in-memory manifest members.
    if (f.emit == Emit::Never) return;
    auto it = j.find(f.key);
    // Null has to be caught here, since converting it to a number or a string would throw.
    if (it == j.end() || it->is_null()) return;
    auto& out = v.*f.member;
    using T = std::remove_cvref_t<decltype(out)>;
    // The optional is filled with a default value first so that get_to() has something to decode
    // into. A null or missing key has returned already and leaves it absent.
    if constexpr (IsOptional<T>::value) {
      it->get_to(out.emplace());
    } else {
      // For a nested record this calls its from_json() hook, and for a list the hook of the
      // element type, so a bad entry deep in the document throws out through all the levels above
      // it.
      it->get_to(out);
    }
  });
}

}  // namespace

// These hooks stand outside the unnamed namespace because the JSON library finds them by
// argument-dependent lookup in the namespace of the record type. A new record type needs a pair
// here, declared in the header, before another record can hold it.
void to_json(Json& j, const GPUSpec& v) { writeRecord(j, v, kGPUSpecFields); }
void from_json(const Json& j, GPUSpec& v) { readRecord(j, v, kGPUSpecFields, "gpu"); }

void to_json(Json& j, const NetworkDevice& v) { writeRecord(j, v, kNetworkDeviceFields); }
void from_json(const Json& j, NetworkDevice& v) {
  readRecord(j, v, kNetworkDeviceFields, "network device");
}

void to_json(Json& j, const HostInfo& v) { writeRecord(j, v, kHostFields); }
void from_json(const Json& j, HostInfo& v) { readRecord(j, v, kHostFields, "host"); }

void to_json(Json& j, const ModelInfo& v) { writeRecord(j, v, kModelFields); }
void from_json(const Json& j, ModelInfo& v) { readRecord(j, v, kModelFields, "model"); }

void to_json(Json& j, const EngineInfo& v) { writeRecord(j, v, kEngineFields); }
void from_json(const Json& j, EngineInfo& v) { readRecord(j, v, kEngineFields, "engine"); }

void to_json(Json& j, const RunCounts& v) { writeRecord(j, v, kRunCountsFields); }
void from_json(const Json& j, RunCounts& v) { readRecord(j, v, kRunCountsFields, "counts"); }

void to_json(Json& j, const ServerCounters& v) { writeRecord(j, v, kServerCountersFields); }
void from_json(const Json& j, ServerCounters& v) {
  readRecord(j, v, kServerCountersFields, "server counters");
}

// The trial records and the top-level result both hold a Benchmark, so this pair serves both and
// their measurement blocks have the same keys.
void to_json(Json& j, const Benchmark& v) { writeRecord(j, v, kBenchmarkFields); }
void from_json(const Json& j, Benchmark& v) { readRecord(j, v, kBenchmarkFields, "benchmark"); }

void to_json(Json& j, const BenchmarkTrial& v) { writeRecord(j, v, kTrialFields); }
void from_json(const Json& j, BenchmarkTrial& v) {
  readRecord(j, v, kTrialFields, "benchmark trial");
}

void to_json(Json& j, const Economics& v) { writeRecord(j, v, kEconomicsFields); }
void from_json(const Json& j, Economics& v) { readRecord(j, v, kEconomicsFields, "economics"); }

void to_json(Json& j, const BenchmarkResult& v) { writeRecord(j, v, kResultFields); }
void from_json(const Json& j, BenchmarkResult& v) {
  readRecord(j, v, kResultFields, "benchmark result");
}

namespace {

// An indent of -1 gives one line without extra spaces; zero or more starts a new line per element.
// The false argument leaves non-ASCII text as UTF-8 and does not escape it.
std::string dump(const BenchmarkResult& r, int indent) {
  Json j = r;
  // Invalid UTF-8 in a tool's output must not make the record unwritable.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string toJSON(const BenchmarkResult& r) { return dump(r, -1); }

std::string toJSONIndent(const BenchmarkResult& r) { return dump(r, 2); }

// Success means only that the text could be decoded. Validate() is not called here, so a caller
// that needs a complete record must call it.
core::Result<BenchmarkResult> fromJSON(std::string_view text) {
  try {
    // Malformed or empty text throws here and ends in the catch below.
    Json j = Json::parse(text);
    // A missing schema_version must not read as the current one.
    BenchmarkResult r;
    // readRecord() leaves this 0 in place when the key is absent, and Validate() then answers
    // "unsupported schema_version 0".
    r.SchemaVersion = 0;
    // Decodes into the prepared record. Asking the library for a new BenchmarkResult would start
    // again from the default version and undo the line above.
    from_json(j, r);
    return r;
  } catch (const Json::exception& e) {
    // Only the JSON library's exceptions become an error result; others, such as running out of
    // memory, pass to the caller.
    return core::fail(core::errorf("decode benchmark result: {}", e.what()));
  }
}

}  // namespace korvanta::result
