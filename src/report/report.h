// The public report: what the results service receives instead of the stored
// result. Keys are camel case, identities and totals are reduced to what can be
// compared between machines, nothing private leaves the machine (interface names
// are replaced, local paths are reduced to hashes or removed, user, home folder
// and host name are scrubbed), and rawMetadata states for every reproducibility
// input whether it was captured and whether the run may be ranked at all.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"
#include "core/time.h"
#include "result/result.h"

namespace korvanta::report {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kDefaultVisibility = "UNLISTED";
inline constexpr std::string_view kDefaultClientVersion = "dev";

struct Submitter {
  std::string CLIVersion;
  std::string MeasuredAt;
};

struct CPU {
  std::string Vendor;
  std::string Model;
  int Sockets = 0;
  int PhysicalCores = 0;
  int LogicalCores = 0;
  std::string Governor;  // part of the format; never filled
};

struct Memory {
  int64_t TotalBytes = 0;
  std::string Type;
  int Channels = 0;
  int Modules = 0;
  std::string SpeedMtps;
};

struct GPU {
  int Index = 0;
  std::string Vendor;
  std::string Model;
  std::string DriverVersion;
  int64_t VRAMBytes = 0;
};

struct StorageDevice {
  std::string MountPoint;
  std::string DeviceName;
  std::string FilesystemType;
  std::string StorageType;
  std::string Model;
  std::string Vendor;
  int64_t AvailableBytes = 0;
  int64_t TotalBytes = 0;
  double ReadBandwidthMbps = 0;
  double WriteBandwidthMbps = 0;
};

struct NetworkDevice {
  std::string InterfaceName;  // "net0", "net1", ...: never the system's name
  std::string Vendor;
  std::string Model;
  std::string DriverVersion;
  int64_t LinkSpeedMbps = 0;
  int MTU = 0;
  std::string State;
  bool Infiniband = false;
  bool RoCE = false;
};

struct Environment {
  std::string CUDA;
  std::string NCCL;
  std::string Python;
};

struct System {
  std::string OS;
  std::string Kernel;
  std::string Architecture;
  struct CPU CPU;
  struct Memory Memory;
  std::vector<GPU> GPUs;
  std::vector<StorageDevice> Storage;
  std::vector<NetworkDevice> Network;
  std::optional<struct Environment> Environment;
};

struct Model {
  std::string Name;
  std::string Source;  // "HUGGINGFACE", "MODELSCOPE", "LOCAL" or "CUSTOM"
  std::string SourceRef;
  std::string HuggingFaceRepo;
  std::string Provider;
  double ParameterCountBillions = 0;
  double ActivatedParameterCountBillions = 0;
  double BytesPerParameter = 0;
  std::string WeightsDtype;
  std::string Quantization;
  std::string Architecture;
  std::string Precision;
  int64_t ModelSizeBytes = 0;
  bool ModelSizeEstimated = false;
  int64_t ContextLength = 0;
  std::string Dtype;
  std::string KVCacheDtype;
  std::string Revision;
  std::string LocalPathHash;
};

struct Engine {
  std::string Type;
  std::string Version;
  std::string ContainerImage;        // always empty: no container is used
  std::string CommitSHA;             // always empty
  core::JSONValue LaunchParameters;  // an object
};

struct Workload {
  std::string Scenario;
  int Concurrency = 0;
  int64_t PromptTokens = 0;
  int64_t OutputTokens = 0;
  std::optional<int64_t> CachedPromptTokens;
  int Requests = 0;
  std::optional<int64_t> TotalInputTokens;
  std::optional<int64_t> TotalOutputTokens;
  std::optional<int64_t> TotalCachedPromptTokens;
  std::string Dataset;
  core::JSONValue GenerationParameters;  // an object
  std::string WorkloadContractID;
};

struct Reproducibility {
  int ProtocolSchemaVersion = 1;
  int64_t WorkloadSeed = 0;
  std::string CorpusVersion;
  std::string CorpusSHA256;
  std::string RequestProtocol;
  std::string GeneratorVersion;
  std::string PromptTraceSHA256;
  std::string ModelContentSHA256;
  std::string EngineBinarySHA256;
};

struct Performance {
  double TokensPerSecond = 0;
  double OutputTokensPerSecond = 0;
  double InputTokensPerSecond = 0;
  double RequestsPerSecond = 0;
  std::optional<int> SuccessfulRequests;
  std::optional<int> FailedRequests;
  std::optional<int> TimeoutRequests;
  std::optional<double> MeasurementDurationSeconds;
  double TimeToFirstTokenMsP50 = 0;
  double TimeToFirstTokenMsP95 = 0;
  double TimePerOutputTokenMsP50 = 0;
  double TimePerOutputTokenMsP95 = 0;
  double TimePerOutputTokenMsP99 = 0;
  double LatencyMsP50 = 0;
  double LatencyMsP95 = 0;
  double LatencyMsP99 = 0;
  double SystemPowerWattsAvg = 0;
  double GPUPowerWattsAvg = 0;
  double VRAMUsedBytesPeak = 0;  // part of the format; never filled
};

struct BenchmarkTrial {
  std::string Profile;
  std::string Phase;
  core::JSONValue LaunchParameters;  // an object
  result::Benchmark Metrics;
  double SelectionScore = 0;
  bool Success = false;
  bool MeetsSLO = false;
  bool Selected = false;
  std::string Error;  // a fixed text: the trial's own error text is never sent
};

struct Pricing {
  double InputTokenPricePerMillion = 0;
  double OutputTokenPricePerMillion = 0;
  double CachedPromptTokenPricePerMillion = 0;
  double HardwareHourlyCost = 0;
  double EstimatedRevenuePerHour = 0;
  std::string Currency = "USD";
};

struct Report {
  std::string ClientRunID;
  std::string Visibility;
  struct Submitter Submitter;
  struct System System;
  struct Model Model;
  struct Engine Engine;
  struct Workload Workload;
  struct Reproducibility Reproducibility;
  struct Performance Performance;
  std::vector<BenchmarkTrial> BenchmarkResults;
  struct Pricing Pricing;
  std::map<std::string, std::string> Labels;
  core::JSONValue RawMetadata;  // an object
};

// What the builder asks of the running system. Every member may be left empty;
// the builder then uses the real system.
struct SystemInterface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  int MTU = 0;
};
struct DiskSpace {
  int64_t AvailableBytes = 0;
  int64_t TotalBytes = 0;
};
struct SystemProbe {
  std::function<std::string()> OS;            // "linux", "darwin", "windows"
  std::function<std::string()> Architecture;  // "amd64", "arm64"
  std::function<std::string()> Kernel;
  // The file system of the working directory; nullopt when the query fails.
  std::function<std::optional<DiskSpace>()> WorkingDirectoryDisk;
  // Every interface of the system, in the system's order.
  std::function<std::vector<SystemInterface>()> Interfaces;
  // Identity that must never appear in a report.
  std::function<std::string()> HostName;
  std::function<std::string()> UserName;
  std::function<std::string()> HomeDir;
};
struct BuildOptions {
  std::function<core::SystemTime()> Now;
  // 8 bytes from the cryptographic random source; nullopt when it fails.
  std::function<std::optional<std::array<unsigned char, 8>>()> RandomBytes;
  SystemProbe System;
};
// The real system, clock and random source.
BuildOptions defaultBuildOptions();

// The report for a result. The caller's result is not changed; never fails.
Report BuildReport(const result::BenchmarkResult& result, std::string_view clientVersion,
                   std::string_view visibility, const std::map<std::string, std::string>& labels);
Report BuildReport(const result::BenchmarkResult& result, std::string_view clientVersion,
                   std::string_view visibility, const std::map<std::string, std::string>& labels,
                   const BuildOptions& options);

// Pieces of the builder that the submission checks share.
Reproducibility reproducibilityFromResult(const result::BenchmarkResult& r);
// "HUGGINGFACE", "MODELSCOPE", "LOCAL" or "CUSTOM" for an engine's model source.
std::string reportModelSource(std::string_view modelSource);
struct PublicModelIdentity {
  std::string Name;
  std::string SourceRef;
  std::string HuggingFaceRepo;
};
PublicModelIdentity publicModelIdentity(const result::BenchmarkResult& r);
// "VLLM", "SGLANG", "LLAMA_CPP", "TENSORRT_LLM" or "CUSTOM".
std::string reportEngineType(std::string_view engineName);
// The number after the first exact occurrence of flag (core::flagValue); def
// when there is none or it does not parse.
double floatFlagValue(const std::vector<std::string>& args, std::string_view flag, double def);
Json buildLaunchParameters(const std::vector<std::string>& args, std::string_view dtype,
                           std::string_view kvCacheDtype);
// "korvanta-" and 16 lower-case hex digits.
std::string newClientRunID(const BuildOptions& options);

// The document as sent: compact, keys in format order, map keys sorted.
std::string toJSON(const Report& report);
// The same document indented by two blanks (kept in upload logs).
std::string toJSONIndent(const Report& report);
void to_json(Json& j, const Report& report);

}  // namespace korvanta::report
