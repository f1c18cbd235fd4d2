/*
 * Checks that a benchmark result survives being written to JSON and read back, and that its
 * validation reports the first broken rule. A densely filled record exercises the round trip. A
 * minimal record for a remote server shows which keys are written even when empty, and is the
 * valid starting point that the validation cases then break. The benchmark's field table fixes its
 * keys and their order, so further tests walk that table row by row and give each member a
 * non-zero value chosen by its type. A small struct proves that missing, doubled and clashing rows
 * are detected.
 */
#include "result/result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "result/fields.h"
#include "result/measurement.h"
#include "result/result_json.h"

namespace korvanta::result {
namespace {

// Nearly all fields get a non-zero value, because a field left at zero reads back equal even when
// it was lost on the way. The manifest text and path are not filled: they are never written, so a
// value here would be gone after the round trip and break the comparison.
BenchmarkResult fullRecord() {
  BenchmarkResult r;
  r.MeasurementProvenance = "local_host_verified";
  // The second GPU has no driver version and the second network device below is almost blank, so
  // empty values inside list elements have to survive as well.
  r.Host.GPUs = {{0, "NVIDIA H100", 80, "550.54"}, {1, "NVIDIA H100", 80, ""}};
  r.Host.GPUModelSummary = "2x NVIDIA H100 (80.00 GB VRAM)";
  r.Host.GPUModel = "NVIDIA H100";
  r.Host.GPUCount = 2;
  r.Host.VRAMGBPerGPU = 80;
  r.Host.CPUModel = "AMD EPYC 9654";
  r.Host.CPUCores = 192;
  r.Host.CPUPhysicalCores = 96;
  r.Host.CPUSockets = 2;
  r.Host.RAMGB = 1511.5;
  r.Host.MemoryType = "DDR5";
  r.Host.MemoryChannels = 12;
  r.Host.MemoryModules = 24;
  r.Host.MemorySpeedMTps = "4800";
  r.Host.CUDAVersion = "12.4";
  r.Host.DriverVersion = "550.54";
  r.Host.OS = "linux";
  r.Host.Kernel = "6.1.0";
  r.Host.Architecture = "x86_64";
  r.Host.Network = {{"ib0", "Mellanox", "ConnectX-7", "mlx5_core", 400000, 4092, "up", true, true},
                    {"eth0", "", "", "", 0, 0, "", false, false}};
  // Filled by position, so the values must follow the order in which the members are declared; two
  // neighbouring strings swapped by mistake would still compile.
  r.Model = {"qwen2.5-7b-instruct",
             "Qwen/Qwen2.5-7B-Instruct",
             "Qwen",
             "qwen2",
             7.6,
             "bf16",
             "bf16",
             32768,
             "bfloat16",
             "bfloat16",
             15'231'233'024,
             false,
             "a09a35458c702b33eeacc393d103063234e8bc28",
             "korvanta-model-content-v1",
             14,
             std::string(64, 'a'),
             "",
             ""};
  r.Engine = {"vllm",
              "0.6.3",
              "huggingface",
              {"uv", "pip", "install", "vllm"},
              {"huggingface-cli", "download", "Qwen/Qwen2.5-7B-Instruct"},
              {"vllm", "serve", "/models/qwen", "--dtype", "bfloat16"},
              "bfloat16",
              "bfloat16",
              std::string(64, 'b'),
              "FULL_FILE_SHA256"};
  Benchmark& b = r.Benchmark;
  b.Scenario = "natural";
  b.WorkloadProfile = "natural";
  b.TokensPerSecond = 1234.5;
  b.InputTokensPerSecond = 600.25;
  b.TotalTokensPerSecond = 1834.75;
  b.SteadyStateTokensPerSecond = 1300;
  b.RequestsPerSecond = 3.5;
  b.GoodputRequestsPerSecond = 3.25;
  b.TTFTSLOMS = 500;
  b.LatencySLOMS = 20000;
  b.PeakOutputTokensPerSecond = 1500;
  b.SystemPowerWattsAvg = 900;
  b.GPUPowerWattsAvg = 650.5;
  b.TimeToFirstTokenMS = 120;
  b.TimeToFirstTokenP50MS = 110;
  b.TimeToFirstTokenP95MS = 300;
  b.TPOTMeanMS = 12;
  b.TPOTP50MS = 11;
  b.TPOTP95MS = 20;
  b.TPOTP99MS = 25;
  b.ITLMeanMS = 12.5;
  b.ITLP50MS = 11.5;
  b.ITLP95MS = 19.5;
  b.StreamChunkLatencyMeanMS = 13;
  b.StreamChunkLatencyP50MS = 12;
  b.StreamChunkLatencyP95MS = 21;
  b.LatencyMeanMS = 4000;
  b.LatencyP50MS = 3900;
  b.LatencyP95MS = 6000;
  b.LatencyP99MS = 7000;
  b.PromptTokens = 512;
  b.InputTokens = 512;
  b.TotalInputTokens = 51200;
  b.CachedPromptTokens = 128;
  b.TotalCachedPromptTokens = 12800;
  b.CachedPromptTokensObserved = true;
  b.OutputTokens = 256;
  b.TotalOutputTokens = 25600;
  b.MaxOutputTokens = 300;
  b.Temperature = 0;
  b.InputTokensEstimated = true;
  b.OutputTokensEstimated = true;
  b.TokensPerSecondEstimated = true;
  b.PeakThroughputEstimated = true;
  b.SteadyThroughputEstimated = true;
  b.Concurrency = 16;
  b.PeakConcurrency = 16;
  b.Repetitions = 100;
  b.SuccessfulRequests = 99;
  b.FailedRequests = 1;
  b.TimeoutRequests = 1;
  b.FailureRate = 0.01;
  b.CacheHitRate = 0.25;
  b.ExpectedCacheHitRate = 0.3;
  b.CacheHits = 100;
  b.CacheQueries = 400;
  b.MeasurementDurationSeconds = 30;
  b.SteadyStateDurationSeconds = 28.5;
  // This is 2^53 + 1. A reader that went through double would return 9007199254740992, and the
  // equality check would fail.
  b.WorkloadSeed = 9'007'199'254'740'993;  // beyond a double's exact range
  b.WorkloadCorpusVersion = "korvanta-natural-v1";
  b.WorkloadCorpusSHA256 = std::string(64, 'c');
  b.WorkloadGeneratorVersion = "korvanta-prompt-generator-v2";
  b.PromptTraceSHA256 = std::string(64, 'd');
  b.InferenceProtocol = "chat";
  b.QuickTest = true;
  b.WinnerValidated = true;
  // Copies b as it stands, so this has to come after the last assignment above. Later edits to
  // r.Benchmark do not reach the trial.
  BenchmarkTrial t{"default", "coarse", {"vllm", "serve"}, b, 1300, true, true, true, ""};
  // A failed trial with no command and an untouched benchmark: reading it back must give the same
  // defaults.
  BenchmarkTrial failed{"tp2", "validation", {}, {}, 0, false, false, false, "server exited"};
  r.BenchmarkResults = {t, failed};
  // Filled for coverage, not consistency: the economics stand beside a reason that says the price
  // is unavailable.
  r.Economics = Economics{0.1, 0.4, 2.5, 0.7, 10, 5.5, 3, 72};
  r.Reason = "price unavailable";
  return r;
}

TEST(ResultJSON, FullRecordSurvivesRoundTrip) {
  BenchmarkResult r = fullRecord();
  // The indented form must carry the same data as the compact one, and both go through the same
  // reader.
  for (const std::string& text : {toJSON(r), toJSONIndent(r)}) {
    auto back = fromJSON(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, r);
  }
}

// The proof of a run travels with the winner and with each trial; a count the
// engine does not keep stays absent rather than reading back as 0.
TEST(ResultJSON, ServerCountersTravelWithWinnerAndTrials) {
  BenchmarkResult r = fullRecord();
  ServerCounters verified;
  verified.Verdict = "verified";
  verified.Source = "llamacpp";
  // The order is output tokens, input tokens, requests, as the JSON compared below shows.
  verified.Server = {512, 300, std::nullopt};
  verified.Client = {512, 420, 8};
  ServerCounters unavailable;
  unavailable.Verdict = "unavailable";
  unavailable.Reason = "counter went backwards";
  r.Benchmark.ServerCounters = verified;
  // Calling front() on an empty vector is undefined, so the test stops here if the fixture loses
  // its trials.
  ASSERT_FALSE(r.BenchmarkResults.empty());
  // The trial gets another verdict than the winner, so counters copied from the wrong place would
  // show.
  r.BenchmarkResults.front().Benchmark.ServerCounters = unavailable;

  const auto j = nlohmann::ordered_json::parse(toJSON(r));
  const auto& c = j.at("benchmark").at("server_counters");
  EXPECT_EQ(c.at("verdict"), "verified");
  // Compares the whole object, so a requests key written as null or 0 would fail here.
  EXPECT_EQ(c.at("server"),
            nlohmann::ordered_json::parse(R"({"output_tokens":512,"input_tokens":300})"));
  EXPECT_EQ(c.at("client").at("requests"), 8);
  EXPECT_EQ(j.at("benchmark_results").at(0).at("benchmark").at("server_counters").at("reason"),
            "counter went backwards");
  auto back = fromJSON(toJSON(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
  EXPECT_FALSE(back->Benchmark.ServerCounters->Server.Requests.has_value());

  EXPECT_EQ(describeServerCounters(verified), "verified");
  EXPECT_EQ(describeServerCounters(unavailable), "unavailable (counter went backwards)");
  ServerCounters off;
  off.Verdict = "mismatch";
  off.RelativeDifference = 0.0234;
  // The difference is stored as a fraction: 0.0234 times 100 is 2.34, shown with one decimal and
  // an explicit sign.
  EXPECT_EQ(describeServerCounters(off), "mismatch (+2.3%)");
}

TEST(ResultJSON, ManifestTextIsNeverWritten) {
  BenchmarkResult r = fullRecord();
  r.Model.ContentManifest = "file 1 sha256 ab path x";
  r.Model.ContentManifestPath = "/tmp/manifest.txt";
  std::string text = toJSON(r);
  // Searching the whole text finds the manifest under whatever key it might appear, which looking
  // up a single key would not.
  EXPECT_EQ(text.find("file 1 sha256"), std::string::npos);
  EXPECT_EQ(text.find("manifest.txt"), std::string::npos);
}

// A value of the member's type that is not its zero, different for each n.
template <typename T>
T distinct(int n) {
  // bool has only one non-zero value, so it cannot differ for each n. A mix-up between two bool
  // members shows only when one field is set alone.
  if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "v" + std::to_string(n);
  } else if constexpr (std::is_floating_point_v<T>) {
    // A half is exact in binary, so rounding cannot disturb the equality checks.
    return n + 0.5;
  } else if constexpr (std::is_same_v<T, std::optional<ServerCounters>>) {
    // One count stays at nullopt so that the absent form is covered too.
    ServerCounters c;
    c.Verdict = "mismatch";
    c.RelativeDifference = n + 0.25;
    c.Source = "vllm";
    c.Server = {n + 1, n + 2, std::nullopt};
    c.Client = {n + 3, n + 4, n + 5};
    return c;
  } else {
    return static_cast<T>(n + 1000);
  }
}

// A value as its row writes it.
template <typename T>
nlohmann::ordered_json written(const T& v) {
  // The row writes the counters themselves, not the optional around them. The dereference needs a
  // value to be present, which distinct always supplies for this type.
  if constexpr (std::is_same_v<T, std::optional<ServerCounters>>) {
    return *v;
  } else {
    return v;
  }
}

// Gives the keys in table order. The rows differ in type from member to member, hence the generic
// lambda.
template <typename Table>
std::vector<std::string> keysOf(const Table& table) {
  std::vector<std::string> keys;
  forEachField(table, [&](const auto& f) { keys.emplace_back(f.key); });
  return keys;
}

// With all members non-zero no row may be left out, so the written keys must match the table one
// for one, order included. This needs ordered_json, since plain nlohmann::json sorts its keys.
TEST(BenchmarkFields, EveryFieldIsWrittenInTableOrderAndReadBack) {
  Benchmark b;
  int n = 0;
  forEachField(kBenchmarkFields, [&](const auto& f) {
    // f.member is a pointer to member, so b.*f.member is the field itself, and its type without
    // reference and const picks the branch of distinct. Counting starts at 1.
    b.*f.member = distinct<std::remove_cvref_t<decltype(b.*f.member)>>(++n);
  });
  const nlohmann::ordered_json j = b;
  std::vector<std::string> written;
  for (const auto& [k, v] : j.items()) written.push_back(k);
  EXPECT_EQ(written, keysOf(kBenchmarkFields));
  EXPECT_EQ(j.get<Benchmark>(), b);
}

// Setting one field at a time reveals a value written under another member's key, which the test
// above can miss when both members hold equal values, as two bools do.
TEST(BenchmarkFields, EachFieldAloneTravelsUnderItsOwnKey) {
  std::vector<std::string> always;
  forEachField(kBenchmarkFields, [&](const auto& f) {
    if (f.emit == Emit::Always) always.emplace_back(f.key);
  });
  // Pins the keys that are written even at zero. Moving a row to or from Emit::Always changes the
  // document, and the remote endpoint test below, which spells out the same three keys, changes
  // with it.
  EXPECT_EQ(always, (std::vector<std::string>{"scenario", "tokens_per_second", "temperature"}));
  forEachField(kBenchmarkFields, [&](const auto& f) {
    SCOPED_TRACE(f.key);
    Benchmark b;
    // For example 7.5 for a floating-point member, v7 for a string and 1007 for an integer.
    const auto value = distinct<std::remove_cvref_t<decltype(b.*f.member)>>(7);
    b.*f.member = value;
    const nlohmann::ordered_json j = b;
    // Inside a lambda ASSERT returns from this call only: the lookup below is not reached without
    // the key, but the test function itself is not left.
    ASSERT_TRUE(j.contains(f.key));
    EXPECT_EQ(j.at(f.key), written(value));
    EXPECT_EQ(j.get<Benchmark>(), b);
    // Nothing else appears but the keys that are always written.
    for (const auto& [k, v] : j.items()) {
      if (k == f.key) continue;
      EXPECT_NE(std::find(always.begin(), always.end(), k), always.end()) << k;
    }
  });
}

// The guard behind every table: a member without a row, or with two, is caught.
TEST(FieldTable, CoverageCheckFindsMissingAndDuplicatedRows) {
  // Three members of three types, so the coverage check has to cope with pointers to members whose
  // types differ.
  struct Three {
    int a = 0;
    std::string b;
    std::vector<std::string> c;
  };
  constexpr auto whole =
      std::tuple{Field{"a", &Three::a}, Field{"b", &Three::b}, Field{"c", &Three::c}};
  constexpr auto missing = std::tuple{Field{"a", &Three::a}, Field{"b", &Three::b}};
  // Three rows for three members, so a bare count would pass; yet b appears twice and c not at
  // all.
  constexpr auto twice =
      std::tuple{Field{"a", &Three::a}, Field{"b", &Three::b}, Field{"b2", &Three::b}};
  // Each member is covered once here, so only the key check can find the clash on a.
  constexpr auto sameKey =
      std::tuple{Field{"a", &Three::a}, Field{"a", &Three::b}, Field{"c", &Three::c}};
  EXPECT_TRUE(coversEachMemberOnce<Three>(whole) && keysAreDistinct(whole));
  EXPECT_FALSE(coversEachMemberOnce<Three>(missing));
  EXPECT_FALSE(coversEachMemberOnce<Three>(twice));
  EXPECT_FALSE(keysAreDistinct(sameKey));
}

// The smallest record that validates for a server the user runs elsewhere.
BenchmarkResult remoteRecord() {
  // SchemaVersion is not set, because a new record already carries the supported version. Host
  // stays untouched, as the remote provenance requires it to be empty.
  BenchmarkResult r;
  r.MeasurementProvenance = "remote_endpoint_unverified";
  r.Model.ID = "llama-3.1-8b-instruct";
  r.Model.HFRepo = "meta-llama/Llama-3.1-8B-Instruct";
  r.Model.Quantization = "bf16";
  r.Engine.Name = "vllm";
  r.Benchmark.Scenario = "natural";
  r.Benchmark.TokensPerSecond = 42.5;
  return r;
}

TEST(ResultJSON, RemoteEndpointWritesOnlyAlwaysPresentKeys) {
  BenchmarkResult r = remoteRecord();
  ASSERT_TRUE(r.Validate().has_value());
  auto j = nlohmann::ordered_json::parse(toJSON(r));

  std::vector<std::string> top;
  for (const auto& [k, v] : j.items()) top.push_back(k);
  // The vector is filled in the document's own key order, so the order is checked as well. Trials,
  // economics and reason leave no key when they are not set.
  EXPECT_EQ(top, (std::vector<std::string>{"schema_version", "measurementProvenance", "host",
                                           "model", "engine", "benchmark"}));
  EXPECT_EQ(j["measurementProvenance"], "remote_endpoint_unverified");
  // These three host keys are written even when blank or zero; the other host fields disappear.
  EXPECT_EQ(j["host"].dump(), R"({"gpu_model":"","gpu_count":0,"vram_gb_per_gpu":0})");
  EXPECT_EQ(j["model"].dump(),
            R"({"id":"llama-3.1-8b-instruct","hf_repo":"meta-llama/Llama-3.1-8B-Instruct",)"
            R"("quantization":"bf16","model_size_estimated":false})");
  EXPECT_EQ(j["engine"].dump(), R"({"name":"vllm"})");
  EXPECT_EQ(j["benchmark"].dump(),
            R"({"scenario":"natural","tokens_per_second":42.5,"temperature":0})");
}

// A failed trial must still say so: success and meets_slo are written when false. The third flag,
// the empty command and the zero number leave no key, while the benchmark keeps its three fixed
// ones.
TEST(ResultJSON, EmptyTrialKeepsItsVerdictKeys) {
  BenchmarkResult r = remoteRecord();
  r.BenchmarkResults = {BenchmarkTrial{"p", "coarse", {}, {}, 0, false, false, false, "boom"}};
  auto j = nlohmann::ordered_json::parse(toJSON(r));
  EXPECT_EQ(j["benchmark_results"][0].dump(),
            R"({"profile":"p","phase":"coarse","benchmark":{"scenario":"",)"
            R"("tokens_per_second":0,"temperature":0},"success":false,"meets_slo":false,)"
            R"("error":"boom"})");
}

TEST(ResultJSON, DecodeRejectsMalformedDocuments) {
  // Besides empty and broken text, this has valid JSON of the wrong shape: an array for host and a
  // string for schema_version are refused, not converted.
  for (std::string_view text : {"", "{", "[1,2]", R"({"host":[]})", R"({"schema_version":"1"})"}) {
    SCOPED_TRACE(text);
    auto r = fromJSON(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("decode benchmark result: "));
  }
}

// Decoding accepts the document but leaves the version at 0, not at the value a new record starts
// with. Otherwise a file without a version would pass as a current one.
TEST(ResultJSON, MissingSchemaVersionDoesNotValidate) {
  auto r = fromJSON(R"({"model":{"id":"x"}})");
  ASSERT_TRUE(r.has_value());
  auto st = r->Validate();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unsupported schema_version 0");
}

// Case is ignored: AWQ and gptq both give int4. awq-marlin gives bf16, so a name that merely
// begins with awq is not enough, whereas Q4_K_M and Q8_0 are recognised in their long form. The
// empty name and auto give bf16 as well.
TEST(Precision, FollowsQuantizationName) {
  struct Case {
    const char* quant;
    const char* want;
  };
  const Case cases[] = {{"Q4_K_M", "int4"}, {"AWQ", "int4"},        {"gptq", "int4"},
                        {"nvfp4", "int4"},  {"awq-marlin", "bf16"}, {"Q8_0", "int8"},
                        {"int8", "int8"},   {"MXFP8", "fp8"},       {"Fp8", "fp8"},
                        {"fp16", "fp16"},   {"bf16", "bf16"},       {"auto", "bf16"},
                        {"", "bf16"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quant);
    EXPECT_EQ(precisionForQuantization(c.quant), c.want);
  }
}

// The edits start from the valid remote record, and Validate returns the first rule that fails, so
// a row that breaks two rules shows their order.
TEST(ResultValidate, FirstBrokenRuleIsReported) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; one with a
    // capture would not convert.
    void (*edit)(BenchmarkResult&);
    const char* want;  // empty: valid
  };
  // A network list holding one blank device already counts as a host, so a remote record is
  // refused for having an entry, whatever the entry contains.
  const Case cases[] = {
      {"remote with empty host", [](BenchmarkResult&) {}, ""},
      {"schema wins over everything",
       [](BenchmarkResult& r) {
         // The missing engine name is refused in a later row with its own message, so this row
         // fixes that the schema version is checked before it.
         r.SchemaVersion = 2;
         r.Engine.Name.clear();
       },
       "unsupported schema_version 2"},
      {"unknown provenance", [](BenchmarkResult& r) { r.MeasurementProvenance = "lab"; },
       R"(unsupported measurementProvenance "lab")"},
      {"remote claiming a host", [](BenchmarkResult& r) { r.Host.Kernel = "6.1"; },
       R"(host must be empty when measurementProvenance is "remote_endpoint_unverified")"},
      {"remote with a network device only",
       [](BenchmarkResult& r) { r.Host.Network = {NetworkDevice{}}; },
       R"(host must be empty when measurementProvenance is "remote_endpoint_unverified")"},
      {"negative gpu count",
       [](BenchmarkResult& r) {
         // Switched to local provenance, since a remote record may not have host data at all and
         // would break that rule too.
         r.MeasurementProvenance = "local_host_verified";
         r.Host.GPUCount = -1;
       },
       "host gpu_count must not be negative"},
      {"cpu-only host without cpu model",
       [](BenchmarkResult& r) {
         // An empty provenance is not refused as unsupported; it gets the same host rules as a
         // local one. Only the CPU model is missing here, but the message names all three required
         // fields.
         r.MeasurementProvenance = "";
         r.Host.CPUCores = 16;
         r.Host.RAMGB = 64;
       },
       "host cpu_model, cpu_cores, and ram_gb are required when gpu_count is zero"},
      {"cpu-only host complete",
       [](BenchmarkResult& r) {
         // gpu_count stays at 0, so the CPU model, cores and RAM together make the host complete.
         r.MeasurementProvenance = "local_host_verified";
         r.Host.CPUModel = "Apple M2";
         r.Host.CPUCores = 8;
         r.Host.RAMGB = 24;
       },
       ""},
      {"gpu host without vram",
       [](BenchmarkResult& r) {
         // The GPU model is given and the VRAM stays at 0, so one missing value of the pair is
         // enough for a refusal.
         r.MeasurementProvenance = "local_host_verified";
         r.Host.GPUCount = 2;
         r.Host.GPUModel = "NVIDIA L4";
       },
       "host gpu_model and vram_gb_per_gpu are required when gpu_count is greater than zero"},
      {"model without quantization", [](BenchmarkResult& r) { r.Model.Quantization.clear(); },
       "model id, hf_repo, and quantization are required"},
      {"engine without name", [](BenchmarkResult& r) { r.Engine.Name.clear(); },
       "engine name is required"},
      {"no throughput", [](BenchmarkResult& r) { r.Benchmark.TokensPerSecond = 0; },
       "benchmark scenario and tokens_per_second are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BenchmarkResult r = remoteRecord();
    c.edit(r);
    auto st = r.Validate();
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace korvanta::result
