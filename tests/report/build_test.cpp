// The report builder, one rule at a time, checked on the document as sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "report/report.h"
#include "report/validate.h"

namespace korvanta::report {
namespace {

using namespace testing;
// Document order is part of the format: keep it when reading back.
using json = nlohmann::ordered_json;

// Builds the report and parses the text it is sent as, so the assertions see the written keys and
// numbers and not the C++ struct. Reading a missing key with [] on a non-const document inserts
// null, so absence has to be tested with contains before the key is read.
json doc(const result::BenchmarkResult& r, const BuildOptions& o = fixedOptions()) {
  return json::parse(toJSON(BuildReport(r, "v0.1.1", "", {}, o)));
}

TEST(BuildReport, LeavesTheCallersResultAlone) {
  auto r = completeLocalResult();
  // These two fields are ones the builder fills in for the document. Clearing them makes the
  // comparison fail if it were to fill them in on the caller's object instead of a copy.
  r.MeasurementProvenance.clear();
  r.Benchmark.CachedPromptTokensObserved = false;
  const auto before = r;
  BuildReport(r, "v0.1.1", "", {}, fixedOptions());
  EXPECT_EQ(r, before);
}

// The engine counters' verdict proves a result to its owner; the public
// document's schema is fixed and carries none of it, for the winner or a trial.
TEST(BuildReport, LeavesTheServerCountersOut) {
  auto r = completeLocalResult();
  result::ServerCounters c;
  c.Verdict = "verified";
  c.Source = "vllm";
  c.Server.OutputTokens = 512;
  r.Benchmark.ServerCounters = c;
  for (auto& t : r.BenchmarkResults) t.Benchmark.ServerCounters = c;
  // Without trials the loop above would do nothing and the searches below would say nothing about
  // them.
  ASSERT_FALSE(r.BenchmarkResults.empty());
  const std::string text = toJSON(BuildReport(r, "v0.1.1", "", {}, fixedOptions()));
  // Searching the whole text covers the winner, the trials and the raw metadata at once.
  EXPECT_EQ(text.find("server_counters"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"verdict\""), std::string::npos) << text;
}

TEST(BuildReport, NormalisesProvenanceAndCachedTokens) {
  auto r = completeLocalResult();
  r.MeasurementProvenance.clear();
  // The flag says the cached tokens were not observed, yet the fixture's counts are above zero.
  // The counts win: coverage becomes OBSERVED and the copied metric reads true.
  // ExactTokenTotalsAllOrNone clears the counts as well and gets UNKNOWN.
  r.Benchmark.CachedPromptTokensObserved = false;
  auto d = doc(r);
  EXPECT_EQ(d["rawMetadata"]["measurementProvenance"], "local_host_verified");
  EXPECT_EQ(d["rawMetadata"]["cachedPromptTokenCoverage"], "OBSERVED");
  EXPECT_EQ(d["rawMetadata"]["benchmarkMetrics"]["cached_prompt_tokens_observed"], true);
  EXPECT_EQ(d["workload"]["cachedPromptTokens"], 128);
}

TEST(BuildReport, CallerDefaults) {
  // A version made of blanks counts as none and becomes "dev"; an empty visibility becomes
  // UNLISTED. Values that are given pass through unchanged, as the second report shows.
  auto rep = BuildReport(completeLocalResult(), "  ", "", {}, fixedOptions());
  EXPECT_EQ(rep.Visibility, "UNLISTED");
  EXPECT_EQ(rep.Submitter.CLIVersion, "dev");
  EXPECT_EQ(rep.ClientRunID, "korvanta-0123456789abcdef");
  auto gui = BuildReport(completeLocalResult(), "gui-dev", "PUBLIC", {}, fixedOptions());
  EXPECT_EQ(gui.Visibility, "PUBLIC");
  EXPECT_EQ(gui.Submitter.CLIVersion, "gui-dev");
}

TEST(BuildReport, ClientRunIDFromRandomBytesOrTheClock) {
  auto o = fixedOptions();
  // An empty optional stands for a failed random source. The id then takes the clock in
  // nanoseconds: 1768471445 seconds followed by nine zeros.
  o.RandomBytes = [] { return std::optional<std::array<unsigned char, 8>>(); };
  EXPECT_EQ(newClientRunID(o), "korvanta-1768471445000000000");
  // Default options use the real random source, so two ids in a row must differ.
  BuildOptions real;
  auto a = newClientRunID(real), b = newClientRunID(real);
  EXPECT_NE(a, b);
  // The prefix "korvanta-" is 9 characters and 8 random bytes make 16 hex digits, 25 in all. The
  // digit search therefore starts at position 9.
  ASSERT_EQ(a.size(), 25u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 9), std::string::npos) << a;
}

TEST(BuildReport, DataTypesAndBytesPerParameter) {
  // The first three fields are inputs, the rest what the document should say. A bytes value of 0
  // means that bytesPerParameter is left out.
  struct Case {
    std::string quantization, engineDType, kvFlag;
    std::string precision, weights;
    double bytes;
    std::string dtype, kv;
  };
  // Precision is a coarse label, while the weights type keeps the quantization's own name in lower
  // case: Q4_K_M gives int4 and q4_k_m. The label falls back to bf16 for q2 and fp32, though their
  // sizes stay 0.25 and 4 bytes. An engine type is written as given, so bfloat16 remains beside
  // precision bf16. "none" means unquantized, and a KV-cache flag of "auto" yields to the dtype.
  // Fractions such as 0.5625 are 4.5 bits divided by 8.
  const std::vector<Case> cases = {
      {"Q4_K_M", "", "", "int4", "q4_k_m", 0.5, "int4", "int4"},
      {"", "bfloat16", "", "bf16", "bf16", 2, "bfloat16", "bfloat16"},
      {"none", "", "", "bf16", "bf16", 2, "bf16", "bf16"},
      {"AWQ", "", "", "int4", "awq", 0.5, "int4", "int4"},
      {"nvfp4", "", "", "int4", "nvfp4", 0.5625, "int4", "int4"},
      {"FP8", "", "fp8_e5m2", "fp8", "fp8", 1, "fp8", "fp8_e5m2"},
      {"int8", "", "", "int8", "int8", 1.0625, "int8", "int8"},
      {"Q8_0", "", "auto", "int8", "q8_0", 0, "int8", "int8"},
      {"q2", "", "", "bf16", "q2", 0.25, "bf16", "bf16"},
      {"fp32", "", "", "bf16", "fp32", 4, "bf16", "bf16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quantization + "/" + c.engineDType);
    auto r = completeLocalResult();
    r.Model.Quantization = c.quantization;
    // The fixture's own types are cleared here and below; left in place, they could answer for the
    // fallback under test.
    r.Model.DType.clear();
    r.Model.KVCacheDType.clear();
    r.Engine.DType = c.engineDType;
    r.Engine.KVCacheDType.clear();
    r.Engine.StartCommand = {"vllm", "serve", "m"};
    if (!c.kvFlag.empty())
      r.Engine.StartCommand.insert(r.Engine.StartCommand.end(), {"--kv-cache-dtype", c.kvFlag});
    auto d = doc(r);
    EXPECT_EQ(d["model"]["precision"], c.precision);
    EXPECT_EQ(d["model"]["weightsDtype"], c.weights);
    if (c.bytes == 0) {
      EXPECT_FALSE(d["model"].contains("bytesPerParameter"));
    } else {
      EXPECT_EQ(d["model"]["bytesPerParameter"], c.bytes);
    }
    EXPECT_EQ(d["model"]["dtype"], c.dtype);
    EXPECT_EQ(d["model"]["kvCacheDtype"], c.kv);
    // The launch parameters repeat the two resolved types, so the model and engine blocks must
    // agree.
    EXPECT_EQ(d["engine"]["launchParameters"]["dtype"], c.dtype);
    EXPECT_EQ(d["engine"]["launchParameters"]["kvCacheDtype"], c.kv);
  }
}

TEST(BuildReport, DtypeFlagInTheStartCommandWins) {
  auto r = completeLocalResult();
  // The flag's value is written as it stands: "half" is not translated to a bit width or to
  // another name.
  r.Engine.StartCommand = {"vllm", "serve", "m", "--dtype", "half"};
  auto d = doc(r);
  EXPECT_EQ(d["model"]["dtype"], "half");
  EXPECT_EQ(d["model"]["kvCacheDtype"], "fp8");  // the engine's own KV-cache type
  // "auto" names no type, so it counts as unset. With the model's field empty too, the KV cache
  // follows the resolved dtype, "half" from the command.
  r.Engine.KVCacheDType = "auto";
  r.Model.KVCacheDType = "";
  EXPECT_EQ(doc(r)["model"]["kvCacheDtype"], "half");
  // Now the dtype flag names no type either, and the KV cache drops one step further.
  r.Engine.StartCommand = {"vllm", "serve", "m", "--dtype", "auto"};
  EXPECT_EQ(doc(r)["model"]["kvCacheDtype"], "fp8");  // the precision
}

TEST(BuildReport, ContextLength) {
  // Expected values come in pairs because they differ when no flag is usable: the model block has
  // a fallback, the launch parameters record 0.
  struct Case {
    std::vector<std::string> args;
    int64_t context, maxModelLen;
  };
  // Both --max-model-len and --context-length win over a --ctx-size in the same command. A flag
  // without a value, with a value that is no number, or joined to its value by "=" counts as
  // absent. The context length is then 16384, a number found in none of these commands, and
  // maxModelLen is 0.
  const std::vector<Case> cases = {
      {{"vllm", "--max-model-len", "8192", "--ctx-size", "4096"}, 8192, 8192},
      {{"llama-server", "--ctx-size", "4096"}, 4096, 4096},
      {{"sglang", "--context-length", "2048", "--ctx-size", "4096"}, 2048, 2048},
      {{"vllm", "--max-model-len"}, 16384, 0},
      {{"vllm", "--max-model-len", "lots"}, 16384, 0},
      {{"vllm", "--max-model-len=8192"}, 16384, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = completeLocalResult();
    r.Engine.StartCommand = c.args;
    auto d = doc(r);
    EXPECT_EQ(d["model"]["contextLength"], c.context);
    EXPECT_EQ(d["engine"]["launchParameters"]["maxModelLen"], c.maxModelLen);
  }
}

TEST(BuildReport, LaunchParameters) {
  // Mixes flags of several engines, since the parser goes by flag name and not by program. The
  // final --dtype has no value and the KV-cache flag says "auto", so the two types passed as
  // arguments appear in the output. 0.876543 is rounded to five decimals, 0.87654, and
  // --cont-batching counts by its mere presence.
  auto p = buildLaunchParameters(
      {"llama-server", "--parallel", "4", "--batch-size", "2048", "--ubatch-size", "512",
       "--cont-batching", "--mem-fraction-static", "0.876543", "--pipeline-parallel-size", "2",
       "--kv-cache-dtype", "auto", "--dtype"},
      "bf16", "q8_0");
  // Comparing the whole dump also fixes the key order and the 0 or false written for flags that
  // were not given.
  EXPECT_EQ(p.dump(),
            R"({"tensorParallelSize":0,"maxModelLen":0,"maxNumSeqs":0,"maxNumBatchedTokens":0,)"
            R"("maxRunningRequests":0,"chunkedPrefillSize":0,"parallelSlots":4,"batchSize":2048,)"
            R"("microBatchSize":512,"gpuMemoryUtilization":0,"memoryFractionStatic":0.87654,)"
            R"("enablePrefixCaching":false,"enableChunkedPrefill":false,"continuousBatching":true,)"
            R"("dtype":"bf16","kvCacheDtype":"q8_0","pipelineParallelSize":2})");
  // Unlike the other sizes, this key is left out when its flag is missing instead of being written
  // as 0.
  EXPECT_FALSE(buildLaunchParameters({"vllm"}, "bf16", "bf16").contains("pipelineParallelSize"));
}

TEST(BuildReport, FloatFlagValues) {
  // "x" is not a number, so asking for --b returns the fallback 1, while --c reads its 0.5.
  const std::vector<std::string> args = {"--a", "12", "--b", "x", "--c", "0.5", "--a", "99", "--d"};
  EXPECT_EQ(floatFlagValue(args, "--c", 1), 0.5);
  EXPECT_EQ(floatFlagValue(args, "--b", 1), 1);
}

TEST(BuildReport, LocalModelIsReducedToItsLastPathElementAndContentHash) {
  auto r = completeLocalResult();
  r.Engine.ModelSource = "local";
  // The trailing slash is deliberate: taking the text after the last "/" would give an empty name.
  r.Model.ID = "/srv/models/qwen3-30b-a3b/";
  r.Model.HFRepo = "/srv/models/qwen3-30b-a3b";
  // A content hash identifies exact weights, so a local model can still be ranked below. A movable
  // name such as "main" cannot, as the Eligibility cases show.
  r.Model.Revision = kContentSHA;
  auto d = doc(r);
  EXPECT_EQ(d["model"]["name"], "qwen3-30b-a3b");
  EXPECT_EQ(d["model"]["sourceRef"], "qwen3-30b-a3b");
  EXPECT_EQ(d["model"]["source"], "LOCAL");
  EXPECT_EQ(d["model"]["huggingFaceRepo"], "");
  EXPECT_EQ(d["model"]["localPathHash"], std::string("sha256:") + kContentSHA);
  // Taken from the "a3b" at the end of the name.
  EXPECT_EQ(d["model"]["activatedParameterCountBillions"], 3);
  // The folder could slip in through a field not looked at above, so the whole text is searched.
  EXPECT_EQ(toJSON(BuildReport(r, "", "", {}, fixedOptions())).find("/srv/models"),
            std::string::npos);
  EXPECT_EQ(d["rawMetadata"]["measurementEligibility"], "RANKED_ELIGIBLE");

  // A value that is not a SHA-256 is dropped together with its key, never written with the
  // "sha256:" prefix.
  r.Model.ContentSHA256 = "not-a-hash";
  EXPECT_FALSE(doc(r)["model"].contains("localPathHash"));
}

TEST(BuildReport, PublicIdentityBySource) {
  // Inputs first: the source as the engine reports it, the model id, the repository and the
  // download command. The last four are the expected source class and public identity.
  struct Case {
    std::string source, id, repo;
    std::vector<std::string> pull;
    std::string cls, name, ref, hf;
  };
  // Source names match despite case, spaces and hyphens, and an empty one means Hugging Face. The
  // name prefers the id over the repository, the reference the repository over the id. For
  // ModelScope, the value after --model in the download command beats the repository, and a
  // --model without a value falls back to it; the Hugging Face field stays empty. Without any
  // identity, a local model becomes "local-model" and a custom one "unknown" with an empty
  // reference.
  const std::vector<Case> cases = {
      {"hf",
       "qwen3-8b",
       "Qwen/Qwen3-8B",
       {},
       "HUGGINGFACE",
       "qwen3-8b",
       "Qwen/Qwen3-8B",
       "Qwen/Qwen3-8B"},
      {"Hugging Face",
       "",
       "Qwen/Qwen3-8B",
       {},
       "HUGGINGFACE",
       "Qwen/Qwen3-8B",
       "Qwen/Qwen3-8B",
       "Qwen/Qwen3-8B"},
      {"", "qwen3-8b", "", {}, "HUGGINGFACE", "qwen3-8b", "qwen3-8b", ""},
      {"model-scope",
       "qwen3-8b",
       "Qwen/Qwen3-8B",
       {"modelscope", "download", "--model", "qwen/Qwen3-8B-MS"},
       "MODELSCOPE",
       "qwen3-8b",
       "qwen/Qwen3-8B-MS",
       ""},
      {"modelscope",
       "qwen3-8b",
       "Qwen/Qwen3-8B",
       {"modelscope", "download", "--model"},
       "MODELSCOPE",
       "qwen3-8b",
       "Qwen/Qwen3-8B",
       ""},
      {"s3", "", "", {}, "CUSTOM", "unknown", "", ""},
      {"LOCAL", "", "", {}, "LOCAL", "local-model", "local-model", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + "|" + c.id);
    result::BenchmarkResult r;
    r.Engine.ModelSource = c.source;
    r.Model.ID = c.id;
    r.Model.HFRepo = c.repo;
    r.Engine.ModelPullCommand = c.pull;
    EXPECT_EQ(reportModelSource(c.source), c.cls);
    auto id = publicModelIdentity(r);
    EXPECT_EQ(id.Name, c.name);
    EXPECT_EQ(id.SourceRef, c.ref);
    EXPECT_EQ(id.HuggingFaceRepo, c.hf);
  }
}

TEST(BuildReport, EngineType) {
  // Case does not matter and an empty name means vLLM. Ollama is reported as llama.cpp. Hyphens
  // are not simply ignored: "llama-cpp" and "trt-llm" are accepted spellings, but "sg-lang" is not
  // and ends as CUSTOM.
  const std::vector<std::pair<std::string, std::string>> cases = {{"", "VLLM"},
                                                                  {"vLLM", "VLLM"},
                                                                  {"sglang", "SGLANG"},
                                                                  {"llama.cpp", "LLAMA_CPP"},
                                                                  {"Ollama", "LLAMA_CPP"},
                                                                  {"llama-cpp", "LLAMA_CPP"},
                                                                  {"TensorRT-LLM", "TENSORRT_LLM"},
                                                                  {"trt-llm", "TENSORRT_LLM"},
                                                                  {"custom", "CUSTOM"},
                                                                  {"sg-lang", "CUSTOM"}};
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(reportEngineType(name), want) << name;
  }
}

TEST(BuildReport, ActivatedParameters) {
  struct Case {
    std::string id;
    double paramsB, want;
  };
  // The count comes from an "a<number>b" part of the id in either case: A22B gives 22, a2.4b gives
  // 2.4, and the loose "a" and "b" before it do not confuse the search. It must fit the total: 40
  // active of 30 billion is refused, and so is 3 when the total is 0, meaning unknown. "8x7b" has
  // no such part. A want of 0 means the key is left out.
  const std::vector<Case> cases = {{"qwen3-30b-a3b", 30.5, 3},      {"Qwen3-235B-A22B", 235, 22},
                                   {"deepseek-a-b-a2.4b", 16, 2.4}, {"odd-a40b", 30, 0},
                                   {"mixtral-8x7b", 46.7, 0},       {"qwen3-30b-a3b", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    result::BenchmarkResult r;
    r.Model.ID = c.id;
    r.Model.ParamsB = c.paramsB;
    auto d = doc(r);
    if (c.want == 0) {
      EXPECT_FALSE(d["model"].contains("activatedParameterCountBillions"));
    } else {
      EXPECT_EQ(d["model"]["activatedParameterCountBillions"], c.want);
    }
  }
}

TEST(BuildReport, RequestOutcomesOnlyWhenTheyAddUp) {
  struct Case {
    int reps, ok, failed, timeouts;
    double duration;
    bool written;
  };
  // Successes, failures and timeouts must sum to the repetitions: 9 + 1 + 0 = 10 is written, 9 + 1
  // + 1 = 11 is not. A zero duration or zero repetitions also hold the figures back. In the last
  // row 11 - 1 + 0 does make 10, so the negative count has to be refused by itself.
  const std::vector<Case> cases = {{10, 9, 1, 0, 12.5, true},
                                   {10, 9, 1, 1, 12.5, false},
                                   {10, 9, 1, 0, 0, false},
                                   {0, 0, 0, 0, 12.5, false},
                                   {10, 11, -1, 0, 12.5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.reps << "/" << c.ok << "/" << c.failed << "/" << c.timeouts);
    auto r = completeLocalResult();
    r.Benchmark.Repetitions = c.reps;
    r.Benchmark.SuccessfulRequests = c.ok;
    r.Benchmark.FailedRequests = c.failed;
    r.Benchmark.TimeoutRequests = c.timeouts;
    r.Benchmark.MeasurementDurationSeconds = c.duration;
    auto p = doc(r)["performance"];
    for (const char* key : {"successfulRequests", "failedRequests", "timeoutRequests",
                            "measurementDurationSeconds"}) {
      // The four keys appear together or not at all, so a reader never gets a partial count.
      EXPECT_EQ(p.contains(key), c.written) << key;
    }
    if (c.written) {
      EXPECT_EQ(p["successfulRequests"], c.ok);
      EXPECT_EQ(p["failedRequests"], c.failed);
      EXPECT_EQ(p["timeoutRequests"], 0);
      EXPECT_EQ(p["measurementDurationSeconds"], 12.5);
    }
  }
}

TEST(BuildReport, EstimatedTokensAreNotReportedAsMeasured) {
  auto r = completeLocalResult();
  r.Benchmark.InputTokensEstimated = true;
  auto d = doc(r);
  // Prompt tokens are written as 0, whereas the optional keys below disappear.
  EXPECT_EQ(d["workload"]["promptTokens"], 0);
  EXPECT_FALSE(d["workload"].contains("cachedPromptTokens"));
  EXPECT_FALSE(d["workload"].contains("totalInputTokens"));
  EXPECT_FALSE(d["performance"].contains("inputTokensPerSecond"));
  // Output was still measured, so its speed and total survive an estimated input count.
  EXPECT_EQ(d["performance"]["tokensPerSecond"], 1834.267125);
  EXPECT_TRUE(d["rawMetadata"]["exactTokenTotals"]["inputTokens"].is_null());
  EXPECT_EQ(d["rawMetadata"]["exactTokenTotals"]["inputCoverage"], "UNKNOWN");
  EXPECT_EQ(d["rawMetadata"]["exactTokenTotals"]["outputTokens"], 25344);

  // Starts again from the fixture; otherwise the estimated input flag would carry over and blur
  // which flag caused what.
  r = completeLocalResult();
  r.Benchmark.OutputTokensEstimated = true;
  d = doc(r);
  EXPECT_EQ(d["workload"]["outputTokens"], 0);
  EXPECT_EQ(d["performance"]["tokensPerSecond"], 0);
  EXPECT_FALSE(d["performance"].contains("outputTokensPerSecond"));
  EXPECT_EQ(d["rawMetadata"]["exactTokenTotals"]["outputCoverage"], "UNKNOWN");
}

TEST(BuildReport, ExactTokenTotalsAllOrNone) {
  auto r = completeLocalResult();
  auto w = doc(r)["workload"];
  EXPECT_EQ(w["totalInputTokens"], 50688);
  EXPECT_EQ(w["totalOutputTokens"], 25344);
  EXPECT_EQ(w["totalCachedPromptTokens"], 12672);

  // Cached tokens are now unknown, with both counts at 0 and not observed. The input and output
  // totals go with them although those were measured, because the workload block gives the three
  // totals together or none.
  r.Benchmark.CachedPromptTokens = 0;
  r.Benchmark.TotalCachedPromptTokens = 0;
  r.Benchmark.CachedPromptTokensObserved = false;
  auto d = doc(r);
  for (const char* key :
       {"totalInputTokens", "totalOutputTokens", "totalCachedPromptTokens", "cachedPromptTokens"}) {
    EXPECT_FALSE(d["workload"].contains(key)) << key;
  }
  EXPECT_EQ(d["rawMetadata"]["cachedPromptTokenCoverage"], "UNKNOWN");
  // The raw metadata keeps the key with null, while the workload block omits it.
  EXPECT_TRUE(d["rawMetadata"]["exactTokenTotals"]["cachedTokens"].is_null());

  r = completeLocalResult();
  // One more cached token than input, 50689 against 50688, is impossible, so the totals are
  // withheld instead of being cut down to fit.
  r.Benchmark.TotalCachedPromptTokens = r.Benchmark.TotalInputTokens + 1;
  d = doc(r);
  EXPECT_FALSE(d["workload"].contains("totalInputTokens"));
  EXPECT_EQ(d["rawMetadata"]["exactTokenTotals"]["cachedCoverage"], "UNKNOWN");
}

TEST(BuildReport, WorkloadFallbacks) {
  // Starts from an empty result, so whatever is not set here shows its fallback: concurrency
  // becomes 1 and the request count is left out.
  result::BenchmarkResult r;
  r.Benchmark.InputTokens = 300;
  r.Benchmark.OutputTokens = 100;
  r.Benchmark.Temperature = 0.123456;
  // "VLM" inside the protocol name, whatever its case, selects both the dataset and the workload
  // contract below.
  r.Benchmark.InferenceProtocol = "openai_chat_completions_VLM_sse";
  auto w = doc(r)["workload"];
  EXPECT_EQ(w["concurrency"], 1);
  EXPECT_EQ(w["promptTokens"], 300);
  EXPECT_EQ(w["outputTokens"], 100);
  EXPECT_FALSE(w.contains("requests"));
  EXPECT_EQ(w["dataset"], "korvanta-vlm");
  // The temperature is rounded to five decimals, and parameters that were not set add no keys.
  EXPECT_EQ(w["generationParameters"].dump(), R"({"temperature":0.12346})");
  EXPECT_EQ(w["workloadContractId"], "vlm");
}

TEST(BuildReport, Eligibility) {
  // Each case makes one change to a complete result, so the verdict can be traced to that change.
  struct Case {
    std::string name;
    std::function<void(result::BenchmarkResult&)> change;
    std::string want;
  };
  // One verdict is given even when several faults apply, so the order of the checks matters:
  // estimated tokens are named before an unvalidated winner. Two failures in 98 + 2 = 100 requests
  // are already too many. An engine version of one blank counts as missing, a binary hash does not
  // count once its coverage label is cleared, and "main" is no fixed revision because a branch can
  // move.
  const std::vector<Case> cases = {
      {"complete", [](auto&) {}, "RANKED_ELIGIBLE"},
      {"estimated output", [](auto& r) { r.Benchmark.OutputTokensEstimated = true; },
       "UNRANKED_ESTIMATED_TOKENS"},
      {"estimated before unvalidated",
       [](auto& r) {
         r.Benchmark.InputTokensEstimated = true;
         r.Benchmark.WinnerValidated = false;
       },
       "UNRANKED_ESTIMATED_TOKENS"},
      {"quick test", [](auto& r) { r.Benchmark.WinnerValidated = false; },
       "UNRANKED_UNVALIDATED_WINNER"},
      {"blank engine version", [](auto& r) { r.Engine.Version = " "; },
       "UNRANKED_INCOMPLETE_ENGINE_IDENTITY"},
      {"too many failures",
       [](auto& r) {
         r.Benchmark.SuccessfulRequests = 98;
         r.Benchmark.FailedRequests = 2;
         r.Benchmark.TimeoutRequests = 0;
       },
       "UNRANKED_INVALID_MEASUREMENTS"},
      {"no engine hash", [](auto& r) { r.Engine.BinaryCoverage.clear(); },
       "UNRANKED_INCOMPLETE_REPRODUCIBILITY"},
      {"mutable revision", [](auto& r) { r.Model.Revision = "main"; },
       "UNRANKED_INCOMPLETE_REPRODUCIBILITY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = completeLocalResult();
    c.change(r);
    EXPECT_EQ(doc(r)["rawMetadata"]["measurementEligibility"], c.want);
  }
}

TEST(BuildReport, ReproducibilityMetadataMarksWhatWasNotCaptured) {
  result::BenchmarkResult r;
  r.Benchmark.WorkloadCorpusVersion = "korvanta-natural-v1";
  // "ABC" is not a SHA-256. The corpus version given above is then withheld as well, since a name
  // without its hash does not prove which corpus was used.
  r.Benchmark.WorkloadCorpusSHA256 = "ABC";
  // An unrecognised protocol is written as null with UNKNOWN coverage, not copied through.
  r.Benchmark.InferenceProtocol = "grpc";
  r.Engine.BinarySHA256 = kBinarySHA;   // without its coverage label
  r.Model.ContentSHA256 = kContentSHA;  // without a manifest
  auto m = doc(r)["rawMetadata"]["reproducibility"];
  // Missing values stay visible as null beside an UNKNOWN label, except the manifest version and
  // file count, which are "" and 0. The request shape records raw values: its concurrency is 0,
  // where the workload block would say 1.
  EXPECT_EQ(
      m.dump(),
      R"({"containerCoverage":"UNKNOWN","containerImageDigest":null,"corpusCoverage":"UNKNOWN",)"
      R"("corpusSHA256":null,"corpusVersion":null,"engineBinaryCoverage":"UNKNOWN",)"
      R"("engineBinarySHA256":null,"generatorVersion":null,"modelContentCoverage":"UNKNOWN",)"
      R"("modelContentFileCount":0,"modelContentSHA256":null,"modelManifestVersion":"",)"
      R"("modelRevision":null,"modelRevisionCoverage":"UNKNOWN","promptTraceCoverage":"UNKNOWN",)"
      R"("promptTraceSHA256":null,"protocolCoverage":"UNKNOWN","requestProtocol":null,)"
      R"("requestShape":{"concurrency":0,"maxOutputTokens":0,"profile":"","promptTokens":0,)"
      R"("requests":0,"scenario":"","streaming":true,"temperature":0},"workloadSeed":null,)"
      R"("workloadSeedCoverage":"UNKNOWN"})");
}

TEST(BuildReport, NetworkInterfacesAreNumbered) {
  auto r = completeLocalResult();
  auto net = doc(r)["system"]["network"];
  ASSERT_EQ(net.size(), 2u);
  // Interfaces are renamed by position, so the host's own names do not appear here, while
  // speed-related details such as the driver stay attached to their entry.
  EXPECT_EQ(net[0]["interfaceName"], "net0");
  EXPECT_EQ(net[1]["interfaceName"], "net1");
  EXPECT_EQ(net[1]["infiniband"], true);
  EXPECT_EQ(net[1]["driverVersion"], "mlx5_core");

  // With none recorded in the result, the two entries must come from the fixed system description
  // in the options. Their link speed is 0, and no InfiniBand or driver keys are written.
  r.Host.Network.clear();
  net = doc(r)["system"]["network"];
  EXPECT_EQ(net.dump(), R"([{"interfaceName":"net0","linkSpeedMbps":0,"mtu":1500,"state":"up"},)"
                        R"({"interfaceName":"net1","linkSpeedMbps":0,"mtu":1280,"state":"up"}])");
}

TEST(BuildReport, SystemBlockFromTheHost) {
  struct Case {
    std::string cpu, cpuVendor, gpu, gpuVendor;
  };
  // Vendors are guessed from the model text. "EPYC" and "Radeon" are enough for AMD, and "M2
  // Ultra" for Apple without the company name. "m20 accelerator" guards that last rule: an "m2"
  // followed by another digit is not an Apple chip. Unmatched GPUs fall back to NVIDIA, an empty
  // CPU name to "Generic".
  const std::vector<Case> cases = {
      {"Intel(R) Xeon(R) Gold 6338", "Intel", "Apple M2 Max", "Apple"},
      {"AMD EPYC 9654", "AMD", "AMD Instinct MI300X", "AMD"},
      {"EPYC-Rome Processor", "AMD", "Radeon RX 7900 XTX", "AMD"},
      {"Apple M3 Pro", "Apple", "M2 Ultra", "Apple"},
      {"Neoverse-V2", "ARM", "NVIDIA GH200 480GB", "NVIDIA"},
      {"QEMU Virtual CPU x86", "x86", "m20 accelerator", "NVIDIA"},
      {"", "Generic", "", "NVIDIA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu + "|" + c.gpu);
    result::BenchmarkResult r;
    r.Host.CPUModel = c.cpu;
    // The single GPU has index 3, which must be kept and not renumbered to 0.
    r.Host.GPUs = {{3, c.gpu, 0, ""}};
    auto s = doc(r)["system"];
    EXPECT_EQ(s["cpu"]["vendor"], c.cpuVendor);
    EXPECT_EQ(s["gpus"][0]["vendor"], c.gpuVendor);
    EXPECT_EQ(s["gpus"][0]["index"], 3);
    EXPECT_EQ(s["gpus"][0]["vramBytes"], 0);
    if (c.gpu.empty()) {
      EXPECT_EQ(s["gpus"][0]["model"], "unknown");
    }
  }
}

TEST(BuildReport, GPUsFromTheCountAndTheRunningSystem) {
  result::BenchmarkResult r;
  // No GPU list is set, so the count and the shared model, driver and memory fields are expanded
  // into two entries numbered from 0.
  r.Host.GPUCount = 2;
  r.Host.GPUModel = "NVIDIA A100-SXM4-80GB";
  r.Host.VRAMGBPerGPU = 80;
  r.Host.DriverVersion = "535.104.05";
  r.Host.RAMGB = 1.5;
  auto s = doc(r)["system"];
  // Sizes are binary: 80 GB per GPU is 80 × 1073741824 = 85899345920 bytes, and 1.5 GB of memory
  // is 1610612736.
  EXPECT_EQ(
      s["gpus"].dump(),
      R"([{"index":0,"vendor":"NVIDIA","model":"NVIDIA A100-SXM4-80GB","driverVersion":"535.104.05","vramBytes":85899345920},)"
      R"({"index":1,"vendor":"NVIDIA","model":"NVIDIA A100-SXM4-80GB","driverVersion":"535.104.05","vramBytes":85899345920}])");
  EXPECT_EQ(s["memory"]["totalBytes"], 1610612736);
  // The result holds none of the values from here to the storage block; they come from the fixed
  // system in the options.
  EXPECT_EQ(s["os"], "linux");
  EXPECT_EQ(s["architecture"], "amd64");
  EXPECT_EQ(s["kernel"], "6.1.0-18-amd64");
  EXPECT_EQ(
      s["storage"].dump(),
      R"([{"storageType":"UNKNOWN","availableBytes":412316860416,"totalBytes":982839533568}])");
  EXPECT_FALSE(s.contains("environment"));

  auto o = fixedOptions();
  // When the disk cannot be read, the storage entry remains with 0 available bytes and drops
  // totalBytes.
  o.System.WorkingDirectoryDisk = [] { return std::optional<DiskSpace>(); };
  EXPECT_EQ(doc(r, o)["system"]["storage"].dump(),
            R"([{"storageType":"UNKNOWN","availableBytes":0}])");
}

TEST(BuildReport, TrialsNeverCarryTheirErrorText) {
  auto rep = BuildReport(completeLocalResult(), "v0.1.1", "", {}, fixedOptions());
  // Stops here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(rep.BenchmarkResults.size(), 3u);
  // The failed trial keeps the fact that it failed but gets a fixed sentence as its error. Trials
  // without an error keep an empty one.
  EXPECT_EQ(rep.BenchmarkResults[1].Error, "benchmark trial failed");
  EXPECT_EQ(rep.BenchmarkResults[0].Error, "");
  EXPECT_EQ(rep.BenchmarkResults[0].LaunchParameters["maxNumSeqs"], 64);
  // The whole document is searched, so the original text may not survive in the raw metadata
  // either.
  EXPECT_EQ(toJSON(rep).find("out of memory"), std::string::npos);
}

TEST(BuildReport, EconomicsArePricedAndMarkedUntrusted) {
  auto r = completeLocalResult();
  auto d = doc(r);
  EXPECT_EQ(d["pricing"].dump(),
            R"({"inputTokenPricePerMillion":0.08,"outputTokenPricePerMillion":0.29,)"
            R"("cachedPromptTokenPricePerMillion":0,"hardwareHourlyCost":0.69,)"
            R"("estimatedRevenuePerHour":0.324,"currency":"USD"})");
  // Figures sent by the client are marked as reported, not confirmed.
  EXPECT_EQ(d["rawMetadata"]["clientEconomicsTrust"], "UNTRUSTED_REPORTED");

  // The Economics block is still set here, so its presence alone does not bring the label; the
  // rounded revenue has to be above 0.
  r.Economics->RevenuePerHour = 0.000000004;  // rounds to 0
  EXPECT_FALSE(doc(r)["rawMetadata"].contains("clientEconomicsTrust"));
  // Without economics the token prices are written as 0, while hourly cost and revenue lose their
  // keys. The reason explains the gap in the raw metadata.
  r.Economics.reset();
  r.Reason = "price unavailable";
  d = doc(r);
  EXPECT_EQ(d["pricing"].dump(), R"({"inputTokenPricePerMillion":0,"outputTokenPricePerMillion":0,)"
                                 R"("cachedPromptTokenPricePerMillion":0,"currency":"USD"})");
  EXPECT_EQ(d["rawMetadata"]["reason"], "price unavailable");
}

TEST(BuildReport, OptionalBlocksAreLeftOutWhenEmpty) {
  result::BenchmarkResult r;
  auto d = doc(r);
  EXPECT_FALSE(d.contains("benchmarkResults"));
  EXPECT_FALSE(d.contains("labels"));
  std::vector<std::string> keys;
  // Collecting the keys in document order checks two things at once: the five fixed keys stay even
  // when empty, and no optional one slips in.
  for (auto it = d["engine"].begin(); it != d["engine"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "version", "containerImage", "commitSha",
                                            "launchParameters"}));
  // An unknown revision is written as an empty string, not left out, and an unset size flag as
  // false.
  EXPECT_EQ(d["model"]["revision"], "");
  EXPECT_EQ(d["model"]["modelSizeEstimated"], false);
}

}  // namespace
}  // namespace korvanta::report
