/*
 * Runs the bench and auto commands in-process, from command-line flags to exit code and printed
 * output. The Bench struct scripts the outside world: its Runner callbacks supply a fixed machine
 * and model list, and record each benchmark input instead of running a benchmark. Tests therefore
 * check three things together: what was started, what was printed on each stream, and the exit
 * code, which is 2 for bad usage, 1 for failure and 130 for cancellation. The remaining tests call
 * the helpers behind the command directly, such as the upgrade prompt, the error advice and the
 * GPU selection.
 */
#include "cli/bench_cmd.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/runner.h"
#include "core/files.h"
#include "result/result.h"
#include "support/env_guard.h"
#include "support/fake_exe.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta::cli {
namespace {

using testing::EnvGuard;
using testing::FakeBin;
using testing::TempDir;

// An empty modelscope ID marks a model that ModelScope does not offer; the source test depends on
// that. The repository is the ID with "org/" in front, so a model can be named either way.
models::Model model(std::string id, double paramsB, std::string modelscope = "") {
  models::Model m;
  m.ID = id;
  m.Name = id + "-name";
  m.HFRepo = "org/" + id;
  m.ModelScopeID = modelscope;
  m.ParamsB = paramsB;
  m.ContextLen = 4096;
  m.Official = true;
  m.Enabled = true;
  return m;
}

// A machine with no engine, hubs that do not answer, a private home and
// application directory, and a scripted runner.
struct Bench {
  TempDir home;
  EnvGuard env;
  FakeBin bin{true};
  std::string closed = testing::closedPortURL();

  // Counts hardware scans. Zero shows that a command stopped while still checking its flags.
  int scans = 0;
  // One entry per benchmark started, in order. An entry is added before the scripted failure is
  // looked up, so failed runs are counted too.
  std::vector<bench::Input> inputs;
  // Per call (by position): an error to fail with instead of a result.
  std::map<size_t, core::Error> failures;
  // Called with the position of the run before failures is searched, so it can still add a failure
  // for the very call in progress. The cancellation test uses this.
  std::function<void(size_t)> onRun;
  // Passed to each run of the command; a test cancels it beforehand or from onRun.
  core::Context ctx = core::Context::withCancel(core::Context::background());

  // The engine environments live under HOME; the rest of the world is settings.
  Bench() { env.set("HOME", home.path()).unset("VIRTUAL_ENV"); }

  // The callbacks capture this, so the Bench must outlive the Runner and must not be moved. A test
  // can take several runners from one Bench, but they share its scans and inputs.
  Runner runner() {
    Runner r;
    r.Settings.korvantaHome = home.join("app");
    r.Settings.huggingFaceEndpoint = closed;
    r.Settings.modelScopeEndpoint = closed;
    r.ScanHost = [this] {
      ++scans;
      // With no GPU, a model has to fit in 64 GB of RAM. At two bytes a parameter, the 7B model
      // needs about 14 GB, while the 1000B model needs about 2000 GB and never fits.
      hardware::Host h;
      h.OS = "linux";
      h.CPUModel = "Test CPU";
      h.CPUCores = 8;
      h.RAMGB = 64;
      h.GPUModel = "None";
      return core::Result<hardware::Host>(h);
    };
    r.LoadRegistry = [] {
      models::Registry reg;
      // Listed from small to large, so a test that expects the largest first cannot pass merely
      // because the registry order was kept.
      reg.Models = {model("small", 0.5, "ms/small"), model("mid", 3), model("large", 7),
                    model("huge", 1000)};
      return core::Result<models::Registry>(reg);
    };
    r.RunBenchmark = [this](const bench::Input& in) -> core::Result<result::BenchmarkResult> {
      // Taken before the push, so the first run is call 0 and matches the keys in failures.
      size_t call = inputs.size();
      inputs.push_back(in);
      if (onRun) onRun(call);
      if (auto it = failures.find(call); it != failures.end()) return core::fail(it->second);
      result::BenchmarkResult res;
      res.MeasurementProvenance = std::string(result::kProvenanceRemote);
      res.Model.ID = in.Model.ID;
      res.Model.Quantization = in.Quantization;
      // Makes the speed identify the run: the second benchmark reports 101.00 tokens/s, which
      // shows in the printed table which call a row came from.
      res.Benchmark.TokensPerSecond = 100.0 + static_cast<double>(call);
      res.Benchmark.Concurrency = 4;
      return res;
    };
    // Not a terminal by default, so a run neither shows the model menu nor waits for an answer.
    r.IsTerminal = [] { return false; };
    return r;
  }

  struct Out {
    int code;
    std::string out, err;
  };
  // The arguments start with the command, without a program name. The two streams are captured
  // apart because tests check which one a message goes to.
  Out run(const Runner& r, std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = r.RunContext(ctx, args, out, err);
    return {code, out.str(), err.str()};
  }
};

// Flags that keep the environment check off the engine and the network.
std::vector<std::string> offline(std::vector<std::string> extra) {
  std::vector<std::string> args = {"bench", "--endpoint", "http://127.0.0.1:9/v1",
                                   "--pull-model=false", "--korvanta-submit=false"};
  // Extra flags come after the defaults, so a test can repeat one of them, as --pull-model does
  // after --pull-model=false.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Drops trailing newlines and parses what follows the last one left. Without any other newline
// rfind returns npos, and npos + 1 wraps to 0, so the whole text is parsed. It works only when the
// result is on a single line; indented JSON makes the parser throw.
nlohmann::json lastJSON(const std::string& out) {
  auto trimmed = out.substr(0, out.find_last_not_of('\n') + 1);
  return nlohmann::json::parse(trimmed.substr(trimmed.rfind('\n') + 1));
}

const std::string kBadConcurrencyList =
    "--concurrency must be a comma-separated list of integers of 1 or greater";
const std::string kBadRequestRate =
    "--request-rate must be a comma-separated list of numbers greater than 0";

TEST(BenchCommand, InvalidFlagsExit2BeforeScanning) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--log-mode", "loud", "--cache-policy", "x"}, "--log-mode must be simple or detail"},
      {{"--cache-policy", "x", "--min-free-disk-gb=-1"},
       "--cache-policy must be keep, lru, or after-bench"},
      {{"--min-free-disk-gb=-1", "--auto-limit=0"}, "--min-free-disk-gb must be 0 or greater"},
      {{"--auto-limit=0"}, "--auto-limit must be 1 or greater"},
      {{"--auto", "--model", "x"}, "--auto and --model cannot be used together"},
      {{"--max-latency-p95-ms=-1", "--workload-profile=x"},
       "--max-ttft-p95-ms and --max-latency-p95-ms must be 0 or greater"},
      {{"--workload-profile", "bursty"},
       "--workload-profile must be natural, no-cache, shared-prefix, or multi-turn"},
      {{"--model-source", "s3"}, "--model-source must be huggingface, modelscope, or local"},
      {{"--max-concurrency", "0"}, "--max-concurrency must be 1 or greater"},
      {{"--max-concurrency=-4"}, "--max-concurrency must be 1 or greater"},
      {{"--concurrency", "1,,8"}, kBadConcurrencyList},
      {{"--concurrency", "0,8"}, kBadConcurrencyList},
      {{"--concurrency", "-1"}, kBadConcurrencyList},
      {{"--concurrency", "8x"}, kBadConcurrencyList},
      {{"--concurrency", "+8"}, kBadConcurrencyList},
      {{"--concurrency", "1.5"}, kBadConcurrencyList},
      {{"--concurrency", ""}, kBadConcurrencyList},
      {{"--concurrency", "99999999999"}, kBadConcurrencyList},
      {{"--concurrency", "64", "--max-concurrency", "256"},
       "--concurrency and --max-concurrency cannot be used together"},
      {{"--concurrency", "0", "--max-concurrency", "0"}, "--max-concurrency must be 1 or greater"},
      {{"--request-rate", "0"}, kBadRequestRate},
      {{"--request-rate", "2,-1"}, kBadRequestRate},
      {{"--request-rate", "1,,2"}, kBadRequestRate},
      {{"--request-rate", "inf"}, kBadRequestRate},
      {{"--request-rate", "nan"}, kBadRequestRate},
      {{"--request-rate", "4/s"}, kBadRequestRate},
      {{"--request-rate", ""}, kBadRequestRate},
      {{"--request-rate", "4", "--concurrency", "8"},
       "--request-rate and --concurrency cannot be used together"},
      {{"--request-rate", "4", "--arrivals", "bursty"}, "--arrivals must be poisson or constant"},
      {{"--arrivals", "constant"}, "--arrivals needs --request-rate"},
      {{"--request-rate", "4", "--workload-profile", "multi-turn"},
       "--request-rate cannot be used with --workload-profile multi-turn"},
  };
  // Each case gets a new Bench, so the scan count starts at 0. Cases with two bad flags fix the
  // order of the checks: stderr must be exactly one message, so "loud" with cache policy "x"
  // reports the log mode alone, and two zero limits report --max-concurrency first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Bench b;
    auto r = b.run(b.runner(), offline(c.args));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(b.scans, 0);
  }
  Bench b;
  // The auto command implies --auto, so it meets the same conflict with --model although the flag
  // was never typed.
  auto r = b.run(b.runner(), {"auto", "--model", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "--auto and --model cannot be used together\n");
}

TEST(BenchCommand, FlagHelpListsDefaults) {
  Bench b;
  auto r = b.run(b.runner(), {"bench", "-h"});
  // Asking for help ends like a usage error, with exit code 2 and the text on stderr, so stdout
  // stays free for results.
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.contains("maximum fitting models benchmarked by --auto (default 10)"));
  EXPECT_TRUE(r.err.contains("model cache policy: keep, lru, or after-bench (default \"keep\")"));
}

TEST(BenchCommand, MissingOperations) {
  Bench b;
  Runner r = b.runner();
  // An operation left unset must be reported by the command. Calling an empty std::function would
  // throw std::bad_function_call instead.
  r.LoadRegistry = nullptr;
  EXPECT_EQ(b.run(r, offline({"--model", "mid"})).err, "bench is not configured\n");
  // A new Runner brings the registry back, so this part tests the missing benchmark alone.
  r = b.runner();
  r.RunBenchmark = nullptr;
  auto out = b.run(r, offline({"--model", "mid"}));
  EXPECT_EQ(out.code, 1);
  EXPECT_TRUE(out.err.contains("bench is not configured\n"));
}

TEST(BenchCommand, AutoBenchmarksLargestFittingModelsWithQuickTest) {
  Bench b;
  // Three of the four models fit, and the limit of 2 keeps the largest two. Auto mode turns the
  // quick test on and leaves the quantization open, which resolves to fp16 here.
  auto r = b.run(b.runner(), {"auto", "--endpoint", "http://127.0.0.1:9/v1", "--pull-model=false",
                              "--korvanta-submit=false", "--auto-limit", "2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(
      r.out.contains("Auto mode: selected 2 fitting model(s), largest first; quantization=auto, "
                     "quick-test=true\n"));
  ASSERT_EQ(b.inputs.size(), 2u);
  EXPECT_EQ(b.inputs[0].Model.ID, "large");
  EXPECT_EQ(b.inputs[1].Model.ID, "mid");
  EXPECT_TRUE(b.inputs[0].QuickTest);
  EXPECT_EQ(b.inputs[0].Quantization, "fp16");

  // Flags given by the user win over the defaults of auto mode. The default limit of 10 is above
  // the three models that fit, so all three run.
  Bench full;
  full.run(full.runner(), {"auto", "--endpoint", "http://127.0.0.1:9/v1", "--pull-model=false",
                           "--korvanta-submit=false", "--quick-test=false", "--quantization=int4"});
  ASSERT_EQ(full.inputs.size(), 3u);
  EXPECT_FALSE(full.inputs[0].QuickTest);
  EXPECT_EQ(full.inputs[0].Quantization, "int4");
}

TEST(BenchCommand, SingleResultIsOneJSONLineWithInputFromFlags) {
  Bench b;
  auto r = b.run(b.runner(),
                 offline({"--model", "mid", "--log-mode", "detail", "--request-model", "served",
                          "--cache-policy", "lru", "--workload-profile", "multi-turn",
                          "--max-ttft-p95-ms", "0", "--engine-type", "SGLang"}));
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(b.inputs.size(), 1u);
  const auto& in = b.inputs[0];
  EXPECT_EQ(in.Endpoint, "http://127.0.0.1:9/v1");
  EXPECT_FALSE(in.PullModel);
  // A cache policy of lru does not switch cache management on by itself: nothing is pulled here
  // and the endpoint is external.
  EXPECT_FALSE(in.ManageModelCache);
  EXPECT_EQ(in.RequestModel, "served");
  EXPECT_EQ(in.CachePolicy, bench::CachePolicy::LRU);
  EXPECT_EQ(in.WorkloadProfile, "multi-turn");
  // The zero from the command line must arrive as zero. The latency and disk limits below were not
  // given, so they show the defaults.
  EXPECT_EQ(in.MaxTTFTP95MS, 0);
  EXPECT_EQ(in.MaxLatencyP95MS, 60000);
  EXPECT_EQ(in.MinFreeDiskGB, 5);
  EXPECT_EQ(in.EngineName, "SGLang");
  EXPECT_EQ(in.LogMode, bench::LogMode::Detail);
  EXPECT_EQ(in.ModelStorageDir, b.home.join("app") + "/models");
  EXPECT_TRUE(in.AdaptiveGPUCount);
  EXPECT_TRUE(in.AdaptiveConcurrency);
  EXPECT_NE(in.LogWriter, nullptr);

  // Even in detail mode, with the environment report printed before it, the result is the last
  // line of stdout. Scripts can rely on that.
  auto j = lastJSON(r.out);
  EXPECT_EQ(j["model"]["id"], "mid");
  EXPECT_EQ(j["reason"], "price unavailable");
  // Without a price or a GPU cost there is nothing to compute, so the section is left out and a
  // reason is given instead.
  EXPECT_FALSE(j.contains("economics"));
  // Detail mode prints the environment report itself.
  EXPECT_TRUE(r.out.contains("Korvanta Environment Diagnostic Check"));
}

TEST(BenchCommand, Economics) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    // Three layers: no value means no lookup is installed, an error means the lookup failed, and
    // an empty inner optional would mean that no price is stored.
    std::optional<core::Result<std::optional<store::Price>>> cached;
    bool hasEconomics;
    double inPrice, outPrice;
    bool revenue;
    std::string reason;
  } cases[] = {
      {"no prices anywhere", {}, std::nullopt, false, 0, 0, false, "price unavailable"},
      {"gpu cost alone", {"--gpu-cost-hour", "2"}, std::nullopt, true, 0, 0, false, ""},
      {"cached prices fill the gaps",
       {"--gpu-cost-hour", "1", "--output-price-per-1m", "9"},
       core::Result<std::optional<store::Price>>(store::Price{"mid", "org/mid", 0.5, 2, {}}),
       true,
       0.5,
       9,
       true,
       ""},
      {"lookup error",
       {},
       core::Result<std::optional<store::Price>>(core::fail(core::Error("db"))),
       false,
       0,
       0,
       false,
       "price unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    Runner r = b.runner();
    std::vector<std::string> lookups;
    if (c.cached) {
      // The lambda refers to locals of this iteration, so the Runner must not be kept beyond it.
      r.LookupCachedPrice = [&](const std::string& id, const std::string& db) {
        lookups.push_back(id + " " + db);
        return *c.cached;
      };
    }
    auto flags = c.flags;
    // Put in front of the case's flags, so an empty list still selects a model and a price
    // database.
    flags.insert(flags.begin(), {"--model", "mid", "--price-db", "/p.db"});
    auto out = b.run(r, offline(flags));
    // A failed price lookup is not a failed benchmark: the command still exits with 0 and gives
    // only a reason.
    ASSERT_EQ(out.code, 0) << out.err;
    auto j = lastJSON(out.out);
    EXPECT_EQ(j.contains("economics"), c.hasEconomics) << j.dump();
    if (c.cached) {
      // Exactly one lookup, by model ID and with the path from --price-db.
      EXPECT_EQ(lookups, std::vector<std::string>{"mid /p.db"});
    }
    if (c.hasEconomics) {
      // A flag beats the cached price and the cache fills what is missing: with 9 given for output
      // and 0.5 / 2 cached, the result is 0.5 for input and 9 for output.
      EXPECT_EQ(j["economics"]["input_price_per_1m"], c.inPrice);
      EXPECT_EQ(j["economics"]["output_price_per_1m"], c.outPrice);
      EXPECT_EQ(j["economics"]["platform_fee_percent"], 5);
      EXPECT_EQ(j["economics"]["utilization"], 0.6);
      // The revenue may be absent when no price is known; value() then yields 0, which counts as
      // no revenue.
      EXPECT_EQ(j["economics"].value("estimated_revenue_per_hour", 0.0) > 0, c.revenue);
    }
    EXPECT_EQ(j.value("reason", ""), c.reason);
  }
}

TEST(BenchCommand, ModelListKeepsOrderAndFailuresDoNotStopTheQueue) {
  Bench b;
  // The first benchmark fails and the second succeeds. The blank entry between the commas is
  // dropped, so it takes no place in the queue.
  b.failures.emplace(0, core::Error("boom"));
  auto r = b.run(b.runner(), offline({"--model", "mid, ,large"}));
  // One success is enough for exit code 0 in a batch. The failure still shows on stderr, in the
  // 1/2 count and by its absence from the results table.
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(b.inputs.size(), 2u);
  EXPECT_EQ(b.inputs[0].Model.ID, "mid");
  EXPECT_EQ(b.inputs[1].Model.ID, "large");
  EXPECT_TRUE(r.err.contains("[!] Error benchmarking model mid: boom\n"));
  EXPECT_TRUE(
      r.out.contains("Benchmark queue: 2 model(s)\n[1/2] Benchmarking mid\n"
                     "[2/2] Benchmarking large\n"
                     "[2/2] Complete: 101.00 tokens/s at concurrency 4\n"
                     "Queue complete: 1/2 model(s) succeeded\n"
                     "Results:\nMODEL\tQUANTIZATION\tTOKENS/S\tCONCURRENCY\tREPORT\n"
                     "large\tfp16\t101.00\t4\tlocal\n"))
      << r.out;

  Bench single;
  // With a single model there is no other success to fall back on, so the same failure gives exit
  // code 1.
  single.failures.emplace(0, core::Error("boom"));
  auto one = single.run(single.runner(), offline({"--model", "mid"}));
  EXPECT_EQ(one.code, 1);
}

TEST(BenchCommand, DetailBatchPrintsBannersAndIndentedReports) {
  Bench b;
  auto r = b.run(b.runner(), offline({"--model", "mid,large", "--log-mode", "detail"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.contains("🚀 Batch Benchmark Queue Started: 2 model(s) queued for execution"));
  EXPECT_TRUE(r.out.contains("🚀 [QUEUE ITEM 2/2] Benchmarking Model 2 of 2: large-name (large)"));
  EXPECT_TRUE(r.out.contains(
      "🎉 Batch Benchmark Queue Completed: 2 of 2 models successfully tested and reported."));
  // Reports in a detail batch are indented over several lines, so the test looks for fragments;
  // lastJSON could not read them.
  EXPECT_TRUE(r.out.contains("\033[1mReport 1/2: mid\033[0m\n{\n  \"schema_version\""));
  EXPECT_TRUE(r.out.contains("\033[33mOnline Report:\033[0m unavailable\n"));
}

TEST(BenchCommand, SkipsModelsThatCannotRun) {
  Bench b;
  // A model that does not fit is skipped before any benchmark starts and does not use up a run, so
  // mid is the only input.
  auto r = b.run(b.runner(), offline({"--model", "huge,mid"}));
  EXPECT_TRUE(r.err.contains("[!] Skip: model \"huge\" does not fit quantization \"fp16\"\n"));
  ASSERT_EQ(b.inputs.size(), 1u);

  Bench a;
  // Automatic quantization tries smaller formats, but even at half a byte per parameter 1000B
  // parameters need about 500 GB against 64 GB. Nothing ran at all, hence exit code 1.
  r = a.run(a.runner(), offline({"--model", "huge", "--quantization", "auto"}));
  EXPECT_TRUE(r.err.contains("[!] Skip: model \"huge\" does not fit any supported quantization\n"));
  EXPECT_EQ(r.code, 1);

  Bench ms;
  // Only small has a ModelScope ID in the registry, so mid is passed over although it fits.
  r = ms.run(ms.runner(), offline({"--model", "mid,small", "--model-source", "modelscope"}));
  EXPECT_TRUE(r.err.contains("[!] Skip: model \"mid\" is not available from modelscope\n"));
  ASSERT_EQ(ms.inputs.size(), 1u);
  EXPECT_EQ(ms.inputs[0].Model.ID, "small");
}

TEST(BenchCommand, LocalSourceServesTheResolvedModelWithoutDownload) {
  Bench b;
  // The repository name resolves to the registry entry. A local source overrides --pull-model,
  // because the files are expected to be there, and the path becomes the model's ID and not the
  // name typed.
  b.run(b.runner(), offline({"--model", "org/mid", "--model-source", "local", "--pull-model"}));
  ASSERT_EQ(b.inputs.size(), 1u);
  EXPECT_FALSE(b.inputs[0].PullModel);
  EXPECT_FALSE(b.inputs[0].ManageModelCache);
  EXPECT_EQ(b.inputs[0].LocalModelPath, "mid");
}

TEST(BenchCommand, SubmitChecks) {
  Bench b;
  // A missing --server ends the whole command: the second model is never started, and the code is
  // 2 for bad usage.
  auto r = b.run(b.runner(), offline({"--model", "mid,large", "--submit"}));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(b.inputs.size(), 1u);  // only after the first benchmark
  EXPECT_TRUE(r.err.contains("--server is required when --submit is used\n"));

  Bench n;
  // The server is given this time, but the Runner has no submit operation. That is a setup failure
  // and not bad usage, so the code is 1 and not 2.
  r = n.run(n.runner(), offline({"--model", "mid", "--submit", "--server", "http://s"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.contains("submit is not configured\n"));

  Bench s;
  Runner withSubmit = s.runner();
  std::vector<std::string> posted;
  withSubmit.SubmitBenchmark = [&](const core::Context&, const std::string& server,
                                   const result::BenchmarkResult& res) {
    posted.push_back(server + " " + res.Model.ID);
    return core::Status{};
  };
  r = s.run(withSubmit, offline({"--model", "mid", "--submit", "--server", "http://s"}));
  EXPECT_EQ(r.code, 0);
  // Compared as a whole list, so a second submission of the same result would fail the test.
  EXPECT_EQ(posted, std::vector<std::string>{"http://s mid"});
}

TEST(BenchCommand, CancellationStopsTheQueueWith130) {
  Bench b;
  // Cancels during the second benchmark and registers the failure for that same call. It takes
  // effect because the scripted run calls onRun before it searches failures.
  b.onRun = [&](size_t call) {
    if (call == 1) {
      b.ctx.cancel();
      b.failures.emplace(1, core::Canceled());
    }
  };
  auto r = b.run(b.runner(), offline({"--model", "small,mid,large"}));
  // 130 is the shell's convention for a program ended by Ctrl-C: 128 plus signal number 2. The
  // third model is never started.
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(b.inputs.size(), 2u);
  EXPECT_TRUE(r.err.ends_with("[SYSTEM] Benchmark canceled; stopping the remaining queue.\n"))
      << r.err;
  // The first model did succeed, but a canceled queue prints neither the table nor the closing
  // line, so partial results cannot pass for a finished batch.
  EXPECT_FALSE(r.out.contains("Results:"));
  EXPECT_FALSE(r.out.contains("Queue complete"));
}

TEST(BenchCommand, EnvironmentCheckInSimpleMode) {
  Bench b;
  // No endpoint and no engine installed: the captured report is shown.
  auto r = b.run(b.runner(), {"bench", "--model", "mid", "--korvanta-submit=false"});
  EXPECT_EQ(r.code, 1);
  // In simple mode the report is captured and shown only if the check fails, after a blank line.
  // The passing run below prints a single summary line instead.
  EXPECT_TRUE(r.out.starts_with("[0/4] Checking environment\n\n"));
  EXPECT_TRUE(r.out.contains("vllm: Not found [selected, required]"));
  EXPECT_TRUE(b.inputs.empty());

  Bench ok;
  r = ok.run(ok.runner(), offline({"--model", "mid"}));
  EXPECT_TRUE(r.out.starts_with("[0/4] Checking environment\n[0/4] Environment ready: "));
  EXPECT_TRUE(r.out.contains(", vllm\n"));
  EXPECT_FALSE(r.out.contains("Diagnostic Check"));
}

// --auto-fix-deps runs the doctor's repairs when the check fails, then checks
// again; a failed repair ends the command before anything runs.
TEST(BenchCommand, AutoFixDepsRepairsAndChecksAgain) {
  const std::vector<std::string> args = {
      "bench",          "--model", "mid", "--pull-model=false", "--korvanta-submit=false",
      "--auto-fix-deps"};
  struct Case {
    const char* name;
    bool repairSucceeds;
    int code;
    const char* shown;
    bool allowCPU = false;  // --allow-cpu-only, which the doctor's advice names
  };
  // The exit code and the message shown follow from whether the repair succeeds; the third case
  // differs from the first only in the CPU approval.
  for (const Case& c : {Case{"repaired", true, 0, "🎉 Auto-fix complete! Re-running diagnostics..."},
                        Case{"failed", false, 1, "🚨 Auto-fix failed: no package manager"},
                        Case{"CPU-only approved", true, 0,
                             "🎉 Auto-fix complete! Re-running diagnostics...", true}}) {
    SCOPED_TRACE(c.name);
    Bench b;
    // These runs give no --endpoint, so the check does look at the hubs. Ones that answer replace
    // the closed port, or the second check could not pass.
    testing::FakeService hubs;
    Runner r = b.runner();
    r.Settings.huggingFaceEndpoint = hubs.url();
    r.Settings.modelScopeEndpoint = hubs.url();
    std::vector<std::string> calls;
    // Repairs is a factory: the command asks for the set of repairs only when it needs one. The
    // lambdas refer to this iteration's Bench and case, so they must not outlive it.
    r.Repairs = [&](const core::Context&) {
      DoctorRepairs repairs;
      repairs.fixDependencies = [&](std::ostream&, std::string_view source, std::string_view engine,
                                    bool cpuOnly, const hardware::Host& host) -> core::Status {
        // Records source, engine, CPU or GPU mode and the scanned CPU in one string, which shows
        // that flags and hardware scan both reach the repair.
        calls.push_back(std::string(source) + " " + std::string(engine) + " " +
                        (cpuOnly ? "cpu" : "gpu") + " " + host.CPUModel);
        // Fails before anything is installed, so a command that went on regardless would still
        // find no engine.
        if (!c.repairSucceeds) return core::fail(core::Error("no package manager"));
        // What the repair installs: a Python, an environment and the engine.
        b.env.set("VIRTUAL_ENV", b.home.join("venv"));
        // The script answers --version, and for a call with -m it creates bin/python3 under its
        // third argument, the directory of the new environment. Tools are called by absolute path
        // so that it does not depend on PATH.
        b.bin.add("python3", R"(case "$1" in
  --version) echo "Python 3.11.4";;
  -m) /bin/mkdir -p "$3/bin" && printf '#!/bin/sh\n' > "$3/bin/python3" && /bin/chmod +x "$3/bin/python3";;
esac
)");
        b.bin.add("vllm", "echo 'vllm 0.11.0'\n");
        return {};
      };
      // Succeeds without doing anything and without recording a call, so calls holds only the main
      // repair.
      repairs.fixEngineDependency = [](std::ostream&, std::string_view, const hardware::Host&) {
        return core::Status{};
      };
      return repairs;
    };
    auto withFlags = args;
    // Without this flag the repair must be asked for GPU mode, even though the scanned machine has
    // no GPU.
    if (c.allowCPU) withFlags.push_back("--allow-cpu-only");
    auto out = b.run(r, withFlags);
    // Exactly one entry: the repair runs once and is not repeated after the second check.
    EXPECT_EQ(calls, std::vector<std::string>{std::string("huggingface vllm ") +
                                              (c.allowCPU ? "cpu" : "gpu") + " Test CPU"})
        << out.err;
    // The first, failing report stays in the output, so the user can see what was repaired.
    EXPECT_TRUE(out.out.contains("vllm: Not found [selected, required]")) << out.out;
    EXPECT_TRUE(out.out.contains(c.shown)) << out.out;
    if (c.repairSucceeds) {
      EXPECT_EQ(out.code, 0) << out.out << out.err;
      EXPECT_TRUE(out.out.contains("[0/4] Environment ready: ")) << out.out;
      EXPECT_EQ(b.inputs.size(), 1u);
    } else {
      EXPECT_EQ(out.code, 1);
      EXPECT_EQ(out.err, "environment check failed\n");
      EXPECT_TRUE(b.inputs.empty());
    }
  }
  // Without the flag nothing is repaired.
  Bench b;
  Runner r = b.runner();
  bool asked = false;
  // Notes that the factory was called at all. Without --auto-fix-deps the command must not even
  // ask for the repairs, let alone run one.
  r.Repairs = [&](const core::Context&) {
    asked = true;
    return DoctorRepairs{};
  };
  EXPECT_EQ(
      b.run(r, {"bench", "--model", "mid", "--pull-model=false", "--korvanta-submit=false"}).code,
      1);
  EXPECT_FALSE(asked);
}

TEST(BenchCommand, CancelledEnvironmentCheckGivesNoVerdict) {
  struct Case {
    std::string mode;
  } cases[] = {{"simple"}, {"detail"}};
  // Probes cut short say nothing about the machine, so neither mode may print a verdict, good or
  // bad.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Bench b;
    b.ctx.cancel();  // Ctrl-C while the check runs: every probe ends at once
    auto r = b.run(b.runner(), offline({"--model", "mid", "--log-mode", c.mode}));
    EXPECT_EQ(r.code, 130);
    EXPECT_FALSE(r.out.contains("Environment ready")) << r.out;
    EXPECT_FALSE(r.out.contains("Status:")) << r.out;
    EXPECT_TRUE(b.inputs.empty());
    if (c.mode == "simple") {
      // The heading is the only output: the captured report must not be shown as it would be after
      // a real failure.
      EXPECT_EQ(r.out, "[0/4] Checking environment\n");
    }
  }
}

TEST(BenchCommand, ModelChoiceWithoutModelFlag) {
  Bench b;
  auto r = b.run(b.runner(), offline({}));
  // With no terminal to ask on, the largest model that fits is chosen, and the output says so.
  EXPECT_TRUE(r.out.contains("auto-selected model: large (fp16)\n"));
  ASSERT_EQ(b.inputs.size(), 1u);

  // On a terminal the menu asks; the engine upgrade is offered when the engine
  // is installed.
  Bench t;
  // An empty script is enough for the engine to count as installed.
  t.bin.add("vllm", "");
  // The first line answers the menu and the second the upgrade question. The menu lists the models
  // that fit, largest first, so 2 is mid and 1 is large, and the benchmarks keep the order typed.
  std::istringstream in("2,1\ny\n");
  Runner r2 = t.runner();
  r2.IsTerminal = [] { return true; };
  // Only a pointer is kept, so the stream must live until the run has ended.
  r2.In = &in;
  r = t.run(r2, offline({}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.contains("Select model(s) [1-3]"));
  EXPECT_TRUE(r.out.contains("[SYSTEM] Upgrade the installed vllm engine before benchmarking?"));
  ASSERT_EQ(t.inputs.size(), 2u);
  EXPECT_EQ(t.inputs[0].Model.ID, "mid");
  EXPECT_EQ(t.inputs[1].Model.ID, "large");
  EXPECT_TRUE(t.inputs[0].AutoUpgradeEngine);
}

TEST(BenchCommand, UpgradeFlagsSkipThePrompt) {
  struct Case {
    std::vector<std::string> flags;
    // The last case sets the two flags against each other: an explicit --auto-upgrade-engine=false
    // wins over --auto-install-vllm.
    bool upgrade;
  } cases[] = {{{"--auto-upgrade-engine"}, true},
               {{"--auto-install-vllm"}, true},
               {{"--auto-upgrade-engine=false", "--auto-install-vllm"}, false}};
  for (const auto& c : cases) {
    Bench b;
    b.bin.add("vllm", "");
    Runner r = b.runner();
    r.IsTerminal = [] { return true; };
    // Empty on purpose: a prompt would meet the end of input and count as no, which would turn the
    // first two cases wrong.
    std::istringstream in;
    r.In = &in;
    auto flags = c.flags;
    flags.insert(flags.end(), {"--model", "mid"});
    auto out = b.run(r, offline(flags));
    EXPECT_FALSE(out.out.contains("Upgrade the installed"));
    ASSERT_EQ(b.inputs.size(), 1u);
    EXPECT_EQ(b.inputs[0].AutoUpgradeEngine, c.upgrade);
  }
}

// Input that blocks until released, like a terminal nobody types into.
class BlockingBuf : public std::streambuf {
 public:
  void release() {
    // Setting the flag under the lock keeps a reader from missing the wake-up between its test of
    // the flag and its wait.
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 protected:
  // The stream calls this when it has no buffered characters, and this class never buffers any, so
  // the first read blocks here. After the release it reports the end of input.
  int_type underflow() override {
    std::unique_lock lock(mu_);
    // The predicate covers wake-ups without cause and also a release that came before the reader
    // got here.
    cv_.wait(lock, [&] { return released_; });
    return traits_type::eof();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(BenchCommand, UpgradePromptAnswers) {
  struct Case {
    std::string input;
    bool want;
    // Surrounding spaces and case are ignored, but only a lone y agrees: "yes" and the end of
    // input both keep the engine.
    std::string said;
  } cases[] = {{" Y \n", true, "[SYSTEM] Upgrading engine...\n"},
               {"yes\n", false, "[SYSTEM] Keeping the currently installed engine.\n"},
               {"", false, "[SYSTEM] Keeping the currently installed engine.\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(promptEngineUpgrade(in, out, "vllm"), c.want);
    EXPECT_EQ(out.str(),
              "[SYSTEM] Upgrade the installed vllm engine before benchmarking? Type y + Enter to "
              "upgrade [y/N] (default 'N' in 10s): " +
                  c.said);
  }

  // The abandoned reader keeps using the stream, so it lives for the program.
  static BlockingBuf silent;
  static std::istream quiet(&silent);
  std::ostringstream out;
  // A zero timeout makes the prompt give up at once, so the test does not wait for the usual
  // period.
  EXPECT_FALSE(promptEngineUpgrade(quiet, out, "sglang", std::chrono::milliseconds(0)));
  EXPECT_TRUE(out.str().ends_with(
      "\n[SYSTEM] Timeout reached (10s). Keeping the currently installed engine.\n"));
  // Lets the reader left behind finish with an end of input; otherwise it would stay blocked in
  // underflow.
  silent.release();
}

TEST(BenchCommand, ErrorAdvice) {
  settings::Settings s;
  s.huggingFaceEndpoint = "https://hf.example";
  s.modelScopeEndpoint = "https://ms.example";
  const auto hubs = models::HubOptions::fromSettings(s);
  struct Case {
    std::string name, error;
    std::vector<std::string> want;
    bool advice;
  } cases[] = {
      {"qwen3 8b",
       "download: 404 Not Found",
       {"  1. It looks like '--model=qwen3 8b' is missing an Organization/Publisher prefix.\n",
        "'--model=Qwen/qwen3 8b'\n", "https://hf.example/models?search=qwen3+8b\n",
        "https://ms.example/search?search=qwen3+8b\n",
        "     • Tencent:           Tencent-Hunyuan/Hunyuan3D-1\n"},
       true},
      {"Org/Model",
       "pull: exit status 1",
       {"  1. Verify that the repository path '--model=Org/Model' exists and is spelled "
        "correctly.\n"},
       true},
      {"x", "model has NO MODELSCOPE_ID", {}, true},
      {"x", "engine crashed", {}, false},
  };
  // The error text decides whether advice is given, and the name decides which: a name without a
  // slash gets a suggested publisher and search links, one with a slash is told to check its
  // spelling. The links use the configured hubs and encode the space, so "qwen3 8b" becomes
  // "qwen3+8b".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::ostringstream w;
    printModelBenchError(w, c.name, core::Error(c.error), hubs);
    // The error itself comes first in each case, with or without advice.
    EXPECT_TRUE(
        w.str().starts_with("[!] Error benchmarking model " + c.name + ": " + c.error + "\n"));
    EXPECT_EQ(w.str().contains("💡 Helpful Suggestions:"), c.advice);
    for (const auto& part : c.want) EXPECT_TRUE(w.str().contains(part)) << w.str();
  }
}

TEST(BenchCommand, SelectionHostSeesOnlyVisibleGPUs) {
  hardware::Host h;
  h.GPUCount = 4;
  h.VRAMGBPerGPU = 24;
  h.TotalVRAMGB = 96;
  h.GPUs = {{0, "L4", 24, ""}, {1, "L4", 24, ""}, {2, "L4", 24, ""}, {3, "L4", 24, ""}};
  struct Case {
    std::optional<std::string> visible;
    int count;
    double total;
    // Unset and empty differ: unset leaves the host as it is, while an empty value hides all GPUs.
    // With "0,1" the count is 2 and the total 2 x 24 = 48 GB, but the list of GPUs keeps its four
    // entries.
    size_t gpus;
  } cases[] = {{std::nullopt, 4, 96, 4}, {"0,1", 2, 48, 4}, {"", 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.visible.value_or("unset"));
    auto sel = hostForModelSelection(h, c.visible);
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->GPUCount, c.count);
    EXPECT_EQ(sel->TotalVRAMGB, c.total);
    EXPECT_EQ(sel->GPUs.size(), c.gpus);
  }
}

TEST(BenchCommand, ConcurrencyFlagsReachTheBenchmark) {
  struct Case {
    std::vector<std::string> flags;
    // 0 stands for no ceiling given, which is why the flag itself rejects 0.
    int wantMax;
    // Kept in the order typed, with spaces removed: "256, 1 ,64" stays 256, 1, 64 and is not
    // sorted.
    std::vector<int> wantFixed;
    std::vector<double> wantRates = {};
    // Poisson is what the command uses when --arrivals is absent. The last case shows that the
    // flag ignores case.
    bench::Arrivals wantArrivals = bench::Arrivals::Poisson;
  } cases[] = {
      {{}, 0, {}},
      {{"--max-concurrency", "256"}, 256, {}},
      {{"--concurrency", "64"}, 0, {64}},
      {{"--concurrency", " 256, 1 ,64"}, 0, {256, 1, 64}},
      {{"--request-rate", "0.5, 8,2"}, 0, {}, {0.5, 8, 2}},
      {{"--request-rate", "4", "--arrivals", "Constant", "--max-concurrency", "16"},
       16,
       {},
       {4},
       bench::Arrivals::Constant},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    Bench b;
    auto flags = c.flags;
    flags.insert(flags.begin(), {"--model", "mid"});
    auto r = b.run(b.runner(), offline(flags));
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(b.inputs.size(), 1u);
    EXPECT_EQ(b.inputs[0].MaxConcurrency, c.wantMax);
    EXPECT_EQ(b.inputs[0].FixedConcurrencies, c.wantFixed);
    EXPECT_EQ(b.inputs[0].RequestRates, c.wantRates);
    EXPECT_EQ(b.inputs[0].Arrivals, c.wantArrivals);
  }
}

TEST(BenchCommand, OutputFileHoldsTheFinalResult) {
  struct Case {
    std::string models;
    std::vector<std::string> wantIDs;  // one: the object itself; several: the list
  } cases[] = {
      {"mid", {"mid"}},
      {"mid,large", {"mid", "large"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.models);
    Bench b;
    const std::string path = b.home.join("r.json");
    auto r = b.run(b.runner(), offline({"--model", c.models, "--output", path}));
    ASSERT_EQ(r.code, 0) << r.err;
    auto text = core::readFile(path);
    ASSERT_TRUE(text) << text.error().message();
    auto j = nlohmann::json::parse(*text);
    if (c.wantIDs.size() == 1) {
      // The search starts two characters before the end to step over the final newline, and so
      // finds the one before the last line. For "a\nxyz\n" it starts at z, finds index 1 and
      // returns "xyz\n". File and printed line must match byte for byte, newline included.
      EXPECT_EQ(*text, r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
      EXPECT_EQ(j["model"]["id"], c.wantIDs[0]);
      continue;
    }
    ASSERT_TRUE(j.is_array()) << *text;
    ASSERT_EQ(j.size(), c.wantIDs.size());
    // The array keeps the order of the queue.
    for (size_t i = 0; i < j.size(); ++i) EXPECT_EQ(j[i]["model"]["id"], c.wantIDs[i]);
  }
}

TEST(BenchCommand, OutputWriteFailureExits1AfterPrintingTheResult) {
  Bench b;
  // The directory "missing" is never created, so the file cannot be opened for writing.
  const std::string path = b.home.join("missing/r.json");
  auto r = b.run(b.runner(), offline({"--model", "mid", "--output", path}));
  EXPECT_EQ(r.code, 1);
  // The result is printed although the file failed, so a long benchmark is not lost; the error
  // goes to stderr and leaves the JSON line intact.
  EXPECT_EQ(lastJSON(r.out)["model"]["id"], "mid");
  EXPECT_TRUE(r.err.contains("write result to " + path + ": ")) << r.err;
  EXPECT_EQ(b.inputs.size(), 1u);
}

TEST(BenchCommand, WorkloadProfiles) {
  // Case and surrounding spaces are ignored, as " No-Cache " shows. An empty name is no profile
  // and must be refused.
  for (auto p : {"natural", " No-Cache ", "multi-turn", "shared-prefix"}) {
    EXPECT_TRUE(validWorkloadProfile(p)) << p;
  }
  EXPECT_FALSE(validWorkloadProfile("bursty"));
  EXPECT_FALSE(validWorkloadProfile(""));
}

}  // namespace
}  // namespace korvanta::cli
