/*
 * Pins down how a finished benchmark run becomes its stored result. An Input with host, model,
 * commands and measurements goes through BuildResult, which resolves data types, context length
 * and host details, while benchmarkFromMetrics fills gaps in the measured numbers and
 * buildBenchmarkTrial judges one tried profile against the latency limits. Many tests take the
 * same gpuInput() and change just the fields they are about. The context-length estimate is passed
 * in as a callable, so those tests control it; the fit-estimate test near the end leaves it out
 * and runs the default.
 */
#include "bench/build_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "bench/files/model_size.h"
#include "bench/files/quantization.h"
#include "result/measurement.h"
#include "result/result.h"
#include "support/temp_dir.h"

namespace korvanta::bench {
namespace {
namespace fs = std::filesystem;

using korvanta::testing::TempDir;

int noContext(std::string_view, const models::Model&, const hardware::Host&) { return -1; }

// The summary fields repeat what the GPUs list says and are kept in step by hand: two cards of 22
// GB give GPUCount 2 and TotalVRAMGB 44. A test that changes the cards has to change the summary
// too.
Input gpuInput() {
  Input in;
  in.Host.GPUs = {{0, "NVIDIA L4", 22, "550.1"}, {1, "NVIDIA L4", 22, ""}};
  in.Host.GPUModel = "NVIDIA L4";
  in.Host.GPUCount = 2;
  in.Host.VRAMGBPerGPU = 22;
  in.Host.TotalVRAMGB = 44;
  in.Host.CPUModel = "Intel Xeon";
  in.Host.CPUCores = 32;
  in.Host.RAMGB = 125.5;
  in.Host.DriverVersion = "550.1";
  in.Host.OS = "linux";
  in.Host.Network = {{"eth0", "Intel", "X710", "i40e", 10000, 1500, "up", false, false}};
  in.Model.ID = "qwen2.5-7b-instruct";
  in.Model.HFRepo = "Qwen/Qwen2.5-7B-Instruct";
  in.Model.Publisher = "Qwen";
  in.Model.ParamsB = 7;
  in.Model.ContextLen = 32768;
  in.Quantization = "bf16";
  in.Metrics.Scenario = "natural";
  in.Metrics.TokensPerSecond = 100;
  return in;
}

// The data type is the --dtype value if there is one, else a name derived from Quantization. The
// KV cache type is its own flag if that names a type, else the data type, and where that is auto,
// the quantization.
TEST(BuildResult, DataTypesComeFromStartCommand) {
  struct Case {
    const char* quant;
    std::vector<std::string> start;
    const char* dtype;
    const char* kv;
  };
  // With fp8 and --dtype auto the data type stays auto but the KV type becomes fp8, since auto
  // names no concrete type. A --kv-cache-dtype of auto is passed over in the same way, so float16
  // comes from --dtype. A --dtype that ends the command has no value, so int8 comes from
  // Quantization.
  const Case cases[] = {
      {"bf16", {"vllm", "serve", "m", "--dtype", "half"}, "half", "half"},
      {"fp8", {"vllm", "serve", "m", "--dtype", "auto"}, "auto", "fp8"},
      {"Q4_K_M", {"llama-server", "--model", "m.gguf"}, "int4", "int4"},
      {"bf16",
       {"vllm", "serve", "m", "--kv-cache-dtype", "fp8", "--dtype", "bfloat16"},
       "bfloat16",
       "fp8"},
      {"bf16", {"vllm", "--kv-cache-dtype", "auto", "--dtype", "float16"}, "float16", "float16"},
      {"int8", {"vllm", "serve", "m", "--dtype"}, "int8", "int8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quant);
    Input in = gpuInput();
    in.Quantization = c.quant;
    in.StartCommand = c.start;
    auto r = BuildResult(in, noContext);
    EXPECT_EQ(r.Model.DType, c.dtype);
    EXPECT_EQ(r.Model.KVCacheDType, c.kv);
    EXPECT_EQ(r.Engine.DType, c.dtype);
    EXPECT_EQ(r.Engine.KVCacheDType, c.kv);
  }
}

TEST(BuildResult, ContextLengthChainsFlagsThenFallsBackToEstimate) {
  struct Case {
    std::vector<std::string> start;
    int modelContext;
    int want;
  };
  // A flag with no value, or with one that is not a number, is ignored and the model's 32768 is
  // used. With both flags present, 4096 from --max-model-len is wanted, not 8192. In the last case
  // neither a flag nor the model gives a length, so the estimator decides.
  const Case cases[] = {
      {{"vllm", "serve", "m", "--max-model-len"}, 32768, 32768},
      {{"vllm", "serve", "m", "--max-model-len", "big"}, 32768, 32768},
      {{"llama-server", "--ctx-size", "8192"}, 32768, 8192},
      {{"x", "--ctx-size", "8192", "--max-model-len", "4096"}, 32768, 4096},
      {{"sglang", "--context-length", "16384"}, 0, 16384},
      {{"vllm", "serve", "m"}, 0, 12288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.start));
    Input in = gpuInput();
    in.Quantization = "Q8_0";
    in.Model.ContextLen = c.modelContext;
    in.StartCommand = c.start;
    std::string askedQuant;
    auto r =
        BuildResult(in, [&](std::string_view q, const models::Model&, const hardware::Host& h) {
          askedQuant = q;
          EXPECT_EQ(h.GPUCount, 2);
          return 12288;
        });
    EXPECT_EQ(r.Model.ContextLength, c.want);
    // 12288 is what the estimator returns and no other case wants it, so it marks the case where
    // the estimator must have run. It has to be asked with the quantization as given, not with a
    // data type derived from it.
    if (c.want == 12288) {
      EXPECT_EQ(askedQuant, "Q8_0");
    }
  }
}

// The input still describes a full local GPU host. That host says nothing about the machine behind
// a user's endpoint, so it must be dropped, and Validate must accept its absence.
TEST(BuildResult, RemoteEndpointHasNoHostAndValidates) {
  Input in = gpuInput();
  in.EndpointUserSupplied = true;
  auto r = BuildResult(in, noContext);
  EXPECT_EQ(r.MeasurementProvenance, "remote_endpoint_unverified");
  EXPECT_TRUE(r.Host.empty());
  ASSERT_TRUE(r.Validate().has_value()) << r.Validate().error().message();
  auto j = nlohmann::ordered_json::parse(result::toJSON(r));
  EXPECT_EQ(j["measurementProvenance"], "remote_endpoint_unverified");
  EXPECT_EQ(j["host"].dump(), R"({"gpu_model":"","gpu_count":0,"vram_gb_per_gpu":0})");
  // Indexing a missing key yields null, which does not equal 0, so this also proves that a zero
  // temperature is written out.
  EXPECT_EQ(j["benchmark"]["temperature"], 0);
}

TEST(BuildResult, LocalPowerIsLeftOutForAnEndpointOnAnotherMachine) {
  struct Case {
    std::string endpoint;
    bool userSupplied;
    bool keepsPower;
  } cases[] = {
      {"http://127.0.0.1:8000/v1", false, true},  // our own managed server
      {"http://127.0.0.1:8000/v1", true, true},   // the user's server on this machine
      {"http://127.8.9.1:8000/v1", true, true},
      {"http://LOCALHOST:8000/v1", true, true},
      {"http://[::1]:8000/v1", true, true},
      {"http://10.1.2.3:8000/v1", true, false},
      {"https://gpu-box.lan/v1", true, false},
      {"http://user@203.0.113.9:8000/v1", true, false},
      {"http://[2001:db8::1]:8000/v1", true, false},
      {"http://127.0.0.1.example.com:8000/v1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Input in = gpuInput();
    in.Endpoint = c.endpoint;
    in.EndpointUserSupplied = c.userSupplied;
    in.Metrics.SystemPowerWattsAvg = 210.5;
    in.Metrics.GPUPowerWattsAvg = 123.45;
    result::BenchmarkTrial trial;
    trial.Benchmark.GPUPowerWattsAvg = 99;
    in.BenchmarkResults = {trial};
    auto r = BuildResult(in, noContext);
    EXPECT_EQ(r.Benchmark.SystemPowerWattsAvg, c.keepsPower ? 210.5 : 0);
    EXPECT_EQ(r.Benchmark.GPUPowerWattsAvg, c.keepsPower ? 123.45 : 0);
    EXPECT_EQ(r.BenchmarkResults.at(0).Benchmark.GPUPowerWattsAvg, c.keepsPower ? 99 : 0);
    // Searches the whole text, so a reading left behind in a trial would be found too. For a
    // remote endpoint the key must be absent, not written as 0.
    bool written = result::toJSON(r).find("gpu_power_watts_avg") != std::string::npos;
    EXPECT_EQ(written, c.keepsPower);
  }
}

TEST(BuildResult, CPUOnlyHostWithoutCPUModelFailsValidation) {
  Input in = gpuInput();
  // Resets the whole host, GPU list and count included. A GPU count of zero is what makes the CPU
  // fields mandatory.
  in.Host = {};
  in.Host.GPUModel = "None";
  in.Host.CPUCores = 8;
  in.Host.RAMGB = 16;
  auto r = BuildResult(in, noContext);
  EXPECT_EQ(r.MeasurementProvenance, "local_host_verified");
  auto st = r.Validate();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "host cpu_model, cpu_cores, and ram_gb are required when gpu_count is zero");
  in.Host.CPUModel = "AMD Ryzen 9";
  EXPECT_TRUE(BuildResult(in, noContext).Validate().has_value());
}

TEST(BuildResult, LocalHostAndRecordsAreCopied) {
  Input in = gpuInput();
  // A blank name counts as not given; the vllm expected below matches the first word of the start
  // command.
  in.EngineName = "  ";
  in.EngineVersion = "0.6.3";
  in.ModelSource = "huggingface";
  in.StartCommand = {"vllm", "serve", "Qwen/Qwen2.5-7B-Instruct"};
  in.InstallCommand = {"uv", "pip", "install", "vllm"};
  in.ModelRevision = "rev";
  in.ModelContentSHA256 = std::string(64, 'e');
  in.ModelContentFileCount = 3;
  in.EngineBinarySHA256 = std::string(64, 'f');
  in.QuickTest = true;
  in.Metrics.WinnerValidated = true;
  in.BenchmarkResults = {
      result::BenchmarkTrial{"default", "coarse", {}, {}, 1, true, true, true, ""}};

  auto r = BuildResult(in, noContext);
  EXPECT_EQ(r.SchemaVersion, 1);
  EXPECT_EQ(r.MeasurementProvenance, "local_host_verified");
  EXPECT_EQ(r.Host.GPUs, (std::vector<result::GPUSpec>{{0, "NVIDIA L4", 22, "550.1"},
                                                       {1, "NVIDIA L4", 22, ""}}));
  EXPECT_EQ(r.Host.GPUModelSummary, "2x NVIDIA L4 (22.00 GB VRAM)");
  EXPECT_EQ(r.Host.Network.at(0).LinkSpeedMbps, 10000);
  EXPECT_EQ(r.Host.RAMGB, 125.5);
  EXPECT_TRUE(r.Host.Kernel.empty());
  EXPECT_EQ(r.Engine.Name, "vllm");
  EXPECT_EQ(r.Engine.BinaryCoverage, "FULL_FILE_SHA256");
  EXPECT_EQ(r.Model.ContentManifestVersion, "korvanta-model-content-v1");
  EXPECT_EQ(r.Model.ContentFileCount, 3);
  EXPECT_EQ(r.Model.Revision, "rev");
  EXPECT_TRUE(r.Benchmark.QuickTest);
  EXPECT_FALSE(r.Benchmark.WinnerValidated);
  EXPECT_EQ(r.BenchmarkResults, in.BenchmarkResults);
  EXPECT_FALSE(r.Economics.has_value());
  EXPECT_TRUE(r.Validate().has_value());

  // The manifest version and binary coverage describe how a digest was made, so without digests
  // both must be blank. The start command still says vllm, which shows that a given EngineName
  // wins over it.
  in.ModelContentSHA256.clear();
  in.EngineBinarySHA256.clear();
  in.EngineName = "sglang";
  r = BuildResult(in, noContext);
  EXPECT_EQ(r.Engine.Name, "sglang");
  EXPECT_EQ(r.Model.ContentManifestVersion, "");
  EXPECT_EQ(r.Engine.BinaryCoverage, "");
}

// With nothing measured, the counts and rates checked here become 1 and both durations 5 seconds.
// The limit of 500 is copied as passed, while Temperature and the cache flag keep their defaults.
TEST(BenchmarkFromMetrics, EmptyMeasurementGetsStandIns) {
  Metrics m;
  auto b = benchmarkFromMetrics(500, 0, m);
  EXPECT_EQ(b.Repetitions, 1);
  EXPECT_EQ(b.SuccessfulRequests, 1);
  EXPECT_EQ(b.Concurrency, 1);
  EXPECT_EQ(b.RequestsPerSecond, 1);
  EXPECT_EQ(b.InputTokensPerSecond, 1);
  EXPECT_EQ(b.TotalTokensPerSecond, 1);
  EXPECT_EQ(b.MeasurementDurationSeconds, 5);
  EXPECT_EQ(b.SteadyStateDurationSeconds, 5);
  EXPECT_EQ(b.TTFTSLOMS, 500);
  EXPECT_EQ(b.Temperature, 0);
  EXPECT_FALSE(b.CachedPromptTokensObserved);
}

// A full measurement reaches the stored block as measured: the stand-ins only
// fill gaps, and the benchmark adds its limits and the duration of record.
TEST(BenchmarkFromMetrics, FullMeasurementIsKeptAsMeasured) {
  Metrics m;
  int n = 0;
  // Walks the field table, so a field added to kBenchmarkFields gets a value here without an edit
  // to this test. The running number keeps texts and numbers distinct, so two swapped fields would
  // not compare equal.
  result::forEachField(result::kBenchmarkFields, [&](const auto& f) {
    using T = std::remove_cvref_t<decltype(m.*f.member)>;
    if constexpr (std::is_same_v<T, bool>) {
      m.*f.member = true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      m.*f.member = "v" + std::to_string(++n);
    } else if constexpr (std::is_same_v<T, std::optional<result::ServerCounters>>) {
      result::ServerCounters c;
      c.Verdict = "verified";
      c.Server.OutputTokens = ++n;
      m.*f.member = c;
    } else {
      // The count goes up before 10 is added, so numbers start at 11 or more and none is a zero
      // that would be taken for a gap.
      m.*f.member = static_cast<T>(++n + 10);
    }
  });
  result::Benchmark want = m;
  want.TTFTSLOMS = 500;
  want.LatencySLOMS = 900;
  // The duration of record is the steady-state one, even where m holds another measurement
  // duration.
  want.MeasurementDurationSeconds = m.SteadyStateDurationSeconds;
  EXPECT_EQ(benchmarkFromMetrics(500, 900, m), want);
}

TEST(BenchmarkFromMetrics, DerivesTotalsFromPerRequestFigures) {
  Metrics m;
  m.TokensPerSecond = 200;
  // A rate that is not finite must not reach the result; 100 is expected in its place, and the
  // total is then 200 + 100 = 300.
  m.InputTokensPerSecond = std::numeric_limits<double>::infinity();
  // Zero repetitions are replaced by the 12 successful requests. The totals use the same 12: 12 x
  // 100 = 1200 input, 12 x 40 = 480 output and 12 x 5 = 60 cached tokens.
  m.Repetitions = 0;
  m.SuccessfulRequests = 12;
  m.InputTokens = 100;
  m.OutputTokens = 40;
  m.CachedPromptTokens = 5;
  m.SteadyStateDurationSeconds = 9.5;
  m.TimeToFirstTokenP95MS = 321;
  m.TPOTMeanMS = 12;
  m.ITLMeanMS = 13;
  auto b = benchmarkFromMetrics(0, 0, m);
  EXPECT_EQ(b.InputTokensPerSecond, 100);
  EXPECT_EQ(b.TotalTokensPerSecond, 300);
  EXPECT_EQ(b.Repetitions, 12);
  EXPECT_EQ(b.SuccessfulRequests, 12);
  EXPECT_EQ(b.RequestsPerSecond, 2);
  EXPECT_EQ(b.TotalInputTokens, 1200);
  EXPECT_EQ(b.TotalOutputTokens, 480);
  EXPECT_EQ(b.MaxOutputTokens, 40);
  EXPECT_EQ(b.TotalCachedPromptTokens, 60);
  EXPECT_TRUE(b.CachedPromptTokensObserved);
  EXPECT_EQ(b.MeasurementDurationSeconds, 9.5);
  EXPECT_EQ(b.TimeToFirstTokenP95MS, 321);
  EXPECT_EQ(b.TPOTMeanMS, 12);
  EXPECT_EQ(b.ITLMeanMS, 13);

  // A cache that was queried counts as observed even with no cached tokens, so a measured zero can
  // be told from no measurement.
  Metrics probed;
  probed.CacheQueries = 3;
  EXPECT_TRUE(benchmarkFromMetrics(0, 0, probed).CachedPromptTokensObserved);
}

// A limit of 0 means no limit, and a value equal to its limit passes. The score is the
// steady-state rate if there is one and that phase lasted 2 seconds, else the overall rate of 50.
TEST(BenchmarkTrial, VerdictAndScore) {
  struct Case {
    const char* name;
    double maxTTFT, maxLatency;
    double ttftP95, latencyP95;
    double steady, steadySeconds;
    bool failed;
    bool wantMeets;
    double wantScore;
  };
  // A steady 80 over 2 seconds scores 80, but over 1.9 seconds the phase is too short and 50 is
  // used. An error fails the limits whatever the numbers say, yet leaves the score at 80.
  const Case cases[] = {
      {"no limits", 0, 0, 900, 9000, 0, 0, false, true, 50},
      {"ttft over limit", 500, 0, 501, 0, 80, 2, false, false, 80},
      {"ttft at limit", 500, 0, 500, 0, 80, 1.9, false, true, 50},
      {"latency over limit", 0, 1000, 0, 1000.5, 0, 3, false, false, 50},
      {"error beats good numbers", 500, 1000, 1, 1, 80, 3, true, false, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    in.MaxTTFTP95MS = c.maxTTFT;
    in.MaxLatencyP95MS = c.maxLatency;
    Metrics m;
    m.TokensPerSecond = 50;
    m.TimeToFirstTokenP95MS = c.ttftP95;
    m.LatencyP95MS = c.latencyP95;
    m.SteadyStateTokensPerSecond = c.steady;
    m.SteadyStateDurationSeconds = c.steadySeconds;
    std::optional<core::Error> err;
    if (c.failed) err = core::Error("server exited");
    auto t = buildBenchmarkTrial("tp2", "coarse", {"vllm", "serve"}, err, m, in);
    EXPECT_EQ(t.Profile, "tp2");
    EXPECT_EQ(t.Phase, "coarse");
    EXPECT_EQ(t.StartCommand, (std::vector<std::string>{"vllm", "serve"}));
    EXPECT_EQ(t.Success, !c.failed);
    EXPECT_EQ(t.Error, c.failed ? "server exited" : "");
    EXPECT_EQ(t.MeetsSLO, c.wantMeets);
    EXPECT_EQ(t.SelectionScore, c.wantScore);
    EXPECT_FALSE(t.Selected);
    EXPECT_EQ(t.Benchmark.TTFTSLOMS, c.maxTTFT);
  }
}

TEST(ModelSize, MeasuredFromFilesElseEstimated) {
  TempDir dir;
  dir.write("model/config.json", std::string(100, 'x'));
  dir.write("model/weights.safetensors", std::string(900, 'w'));

  Input in = gpuInput();
  in.Model.ParamsB = 7;
  in.Quantization = "Q4_K_M";
  // No command names a folder, so the size is estimated: 7 billion parameters at 0.6 bytes each
  // give 4.2 GB. The second member marks the figure as an estimate.
  EXPECT_EQ(modelSizeForInput(in), (ModelSize{4'200'000'000, true}));

  in.ModelPullCommand = {"huggingface-cli", "download", "r", "--local-dir", dir.join("model")};
  EXPECT_EQ(modelSizeForInput(in), (ModelSize{1000, false}));

  in.ModelPullCommand.clear();
  in.StartCommand = {"/opt/venv/bin/vllm", "serve", dir.join("model")};
  EXPECT_EQ(modelSizeForInput(in), (ModelSize{1000, false}));

  in.StartCommand.clear();
  in.Model.ParamsB = 0;
  EXPECT_EQ(modelSizeForInput(in), (ModelSize{0, false}));

  // An unknown quantization still gets an estimate, here 1.5 billion x 2.2 bytes = 3.3 GB.
  in.Model.ParamsB = 1.5;
  in.Quantization = "weird";
  EXPECT_EQ(modelSizeForInput(in), (ModelSize{3'300'000'000, true}));
}

// The 10-byte blob has three names: its own, the hard link and the snapshot link. Counting names
// would give 30 for it, while the result must be 10 + 5 = 15, so files have to be told apart by
// identity, not by path.
TEST(ModelDiskSize, CountsEachUnderlyingFileOnce) {
  TempDir dir;
  fs::path blob = dir.write("blobs/abc", std::string(10, 'a'));
  dir.write("snap/sub/b.bin", std::string(5, 'b'));
  fs::create_symlink(blob, fs::path(dir.path()) / "snap/a.bin");
  fs::create_hard_link(blob, fs::path(dir.path()) / "blobs/abc-hardlink");
  fs::create_symlink(fs::path(dir.path()) / "missing", fs::path(dir.path()) / "snap/dangling");
  fs::create_directory_symlink(fs::path(dir.path()) / "snap/sub",
                               fs::path(dir.path()) / "snap/sub-link");

  auto whole = modelDiskSize(dir.path());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, 15);
  auto snapshot = modelDiskSize((fs::path(dir.path()) / "snap").string());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(*snapshot, 15);
  auto file = modelDiskSize(blob.string());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, 10);
  // A missing path is an error, so it can be told apart from a size of 0.
  EXPECT_FALSE(modelDiskSize((fs::path(dir.path()) / "nope").string()).has_value());
}

}  // namespace
}  // namespace korvanta::bench

namespace korvanta::bench {
namespace {

// Neither a flag nor the model gives a length, so the default estimate decides from memory: the
// same 8-billion-parameter Q4_K_M model gets 32768 on 24 GB but 16384 on 16 GB.
TEST(BuildResult, MissingContextLengthComesFromFitEstimate) {
  struct Case {
    double vramGB;
    int want;
  };
  for (const Case& c : {Case{24, 32768}, Case{16, 16384}}) {
    SCOPED_TRACE(c.vramGB);
    Input in = gpuInput();
    in.Host.GPUs.resize(1);
    in.Host.GPUCount = 1;
    in.Host.VRAMGBPerGPU = c.vramGB;
    in.Host.TotalVRAMGB = c.vramGB;
    in.Model.ParamsB = 8;
    in.Model.ContextLen = 0;
    in.Quantization = "Q4_K_M";
    EXPECT_EQ(BuildResult(in).Model.ContextLength, c.want);
  }
}

TEST(ResolveModelQuantization, DefaultFitPicksLargestGGUFThatFits) {
  models::Model m;
  m.ID = "llama-3.1-8b-instruct-gguf";
  m.ParamsB = 8;
  hardware::Host h;
  h.GPUCount = 1;
  h.VRAMGBPerGPU = 8;
  h.TotalVRAMGB = 8;
  EXPECT_EQ(ResolveModelQuantization("fp8", m, h), "Q5_K_M");
  // There is one card, so per-card and total memory have to move together. With 24 GB the choice
  // rises to Q8_0, where 8 GB gave Q5_K_M.
  h.VRAMGBPerGPU = h.TotalVRAMGB = 24;
  EXPECT_EQ(ResolveModelQuantization("fp8", m, h), "Q8_0");
}

}  // namespace
}  // namespace korvanta::bench
