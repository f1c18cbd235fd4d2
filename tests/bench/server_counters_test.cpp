// Every trial is held against the engine's own counters: a loopback engine
// whose metrics page agrees, counts a few tokens more, lacks a counter, has no
// page, or restarts mid-run, measured through the real workload runner and the
// orchestration that records the trials.
#include "bench/load/server_counters.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sstream>

#include "bench/load/workload_runner.h"
#include "bench/run.h"
#include "support/fake_openai.h"

namespace korvanta::bench {
namespace {

using testing::FakeOpenAI;
using testing::FakeOpenAIOptions;

// QuickTest keeps a run to one recorded trial at concurrency 1, which the first test relies on
// when it reads front(). The log is held by pointer, so the caller's stream must outlive the run.
Input endpointInput(const std::string& endpoint, std::ostream& log) {
  Input in;
  in.Host.CPUCores = 2;
  in.Host.RAMGB = 16;
  in.Host.OS = "linux";
  in.Model.ID = "acme/tiny-chat";
  in.Model.HFRepo = "acme/tiny-chat";
  in.Model.ParamsB = 1;
  in.Model.ContextLen = 4096;
  in.Quantization = "fp16";
  in.ModelSource = "local";
  in.RequestModel = "tiny-llama";
  in.Endpoint = endpoint;
  in.QuickTest = true;
  in.LogWriter = &log;
  return in;
}

// The workload runner is the real one, so its requests do reach the fake engine. Only the two
// power samplers are swapped, for ones already finished with 0, so no result depends on the
// sensors of the test machine.
Runner realWorkload() {
  Runner r;
  r.RunWorkload = [](const std::string& endpoint, const Input& in) {
    WorkloadRunOptions o;
    o.SystemPower = [](const core::Context&) { return finishedPowerSampler(0); };
    o.GPUPower = [](const core::Context&) { return finishedPowerSampler(0); };
    return runConcurrentWorkloadWith(endpoint, in, o);
  };
  return r;
}

// Answers for the rest of the machine: a dial connects, a port is free, the host scan returns an
// empty Host, and sleep returns at once so that waiting costs no time.
RunOptions offline() {
  RunOptions o;
  o.dial = [](const std::string&, int, std::chrono::milliseconds) { return true; };
  o.sleep = [](const core::Context&, std::chrono::milliseconds) {};
  o.portFree = [](const std::string&) { return true; };
  o.scanHost = [] { return core::Result<hardware::Host>(hardware::Host{}); };
  return o;
}

FakeOpenAIOptions engine(const std::string& name) {
  FakeOpenAIOptions o;
  o.engineCounters = name;
  return o;
}

TEST(ServerCounters, EveryTrialIsCheckedAgainstTheEnginesOwnCounters) {
  struct Case {
    const char* name;
    FakeOpenAIOptions fake;
    std::string verdict;
    std::string reason;
    // True where the fake also counts requests. The llama.cpp and SGLang cases leave it false, and
    // there the server's request count must be absent, not zero.
    bool requestsCounted = false;
  };
  FakeOpenAIOptions offByThree = engine("vllm");
  offByThree.extraGeneratedTokens = 3;
  FakeOpenAIOptions noRequests = engine("vllm");
  noRequests.omitCounters = {"vllm:request_success_total"};
  FakeOpenAIOptions noMetricsFlag = engine("llamacpp");
  noMetricsFlag.metricsStatus = 501;
  FakeOpenAIOptions restarted = engine("sglang");
  // A restart resets the counters between the two readings, so the later one is lower. No count
  // can be taken from that, hence unavailable and not mismatch.
  restarted.restartBeforeNextRequest = true;
  const std::vector<Case> cases = {
      {"llama.cpp agrees", engine("llamacpp"), "verified", ""},
      {"vLLM agrees, requests too", engine("vllm"), "verified", "", true},
      {"SGLang agrees", engine("sglang"), "verified", ""},
      {"a few tokens more", offByThree, "mismatch", "", true},
      {"counter missing", noRequests, "unavailable", "counter missing: vllm:request_success_total"},
      {"llama-server without --metrics", noMetricsFlag, "unavailable", "no metrics page: HTTP 501"},
      {"restarted between the readings", restarted, "unavailable", "counter went backwards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAI fake(c.fake);
    std::ostringstream log;
    auto res = bench::Run(realWorkload(), endpointInput(fake.url(), log), offline());
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_EQ(res->BenchmarkResults.size(), 1u);
    const auto& trial = res->BenchmarkResults.front().Benchmark;
    ASSERT_TRUE(trial.ServerCounters);
    const result::ServerCounters& got = *trial.ServerCounters;
    // The summary of the whole run must carry the same counters as its single trial.
    EXPECT_EQ(res->Benchmark.ServerCounters, trial.ServerCounters);
    EXPECT_EQ(got.Verdict, c.verdict);
    EXPECT_EQ(got.Reason, c.reason);
    EXPECT_NE(log.str().find("[4/4] Complete: "), std::string::npos);
    EXPECT_NE(log.str().find(" at concurrency 1; server counters: " +
                             result::describeServerCounters(got) + "\n"),
              std::string::npos)
        << log.str();

    // Only a real disagreement earns the warning. An unavailable verdict says nothing about the
    // counts, so it must stay quiet in the log.
    const bool warned = log.str().find("[!] Server counters disagree") != std::string::npos;
    EXPECT_EQ(warned, c.verdict == "mismatch") << log.str();
    // The remaining checks compare counts from both sides, which exist only for the verified and
    // mismatch verdicts.
    if (c.verdict == "unavailable") continue;
    EXPECT_EQ(got.Client.OutputTokens, trial.TotalOutputTokens);
    EXPECT_EQ(got.Client.InputTokens, trial.TotalInputTokens);
    EXPECT_EQ(got.Client.Requests, trial.Repetitions);
    // The fake inflates generated tokens only, so the input side agrees even in the mismatch case.
    EXPECT_EQ(got.Server.InputTokens, got.Client.InputTokens);
    EXPECT_EQ(got.Server.Requests.has_value(), c.requestsCounted);
    if (c.verdict == "verified") {
      EXPECT_EQ(got.Server.OutputTokens, got.Client.OutputTokens);
      continue;
    }
    const int64_t client = trial.TotalOutputTokens;
    EXPECT_EQ(got.Server.OutputTokens, client + 3);
    // The difference is relative to the client's count: with 60 client tokens the server reports
    // 63, which gives 3 / 60 = 0.05.
    EXPECT_DOUBLE_EQ(got.RelativeDifference, 3.0 / static_cast<double>(client));
    EXPECT_NE(log.str().find(fmt::format("the server counted {} output tokens, the client {}",
                                         client + 3, client)),
              std::string::npos)
        << log.str();
    EXPECT_NE(log.str().find("another client on the same server"), std::string::npos);
  }
}

// The warm-up is the benchmark's own traffic that no trial records; it runs
// between readings, so no trial's window holds it.
TEST(ServerCounters, TheWarmUpFallsOutsideEveryTrialsWindow) {
  FakeOpenAI fake(engine("vllm"));
  std::ostringstream log;
  Input in = endpointInput(fake.url(), log);
  // A full run is needed here because the quick test records a single trial. One fixed concurrency
  // keeps the sweep to one level, leaving a coarse and a validation trial.
  in.QuickTest = false;
  in.FixedConcurrencies = {1};
  auto res = bench::Run(realWorkload(), in, offline());
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->BenchmarkResults.size(), 2u);  // coarse and validation; the warm-up unrecorded
  int sent = 0;
  for (const auto& t : res->BenchmarkResults) {
    SCOPED_TRACE(t.Phase);
    ASSERT_TRUE(t.Benchmark.ServerCounters);
    EXPECT_EQ(t.Benchmark.ServerCounters->Verdict, "verified");
    sent += t.Benchmark.Repetitions;
  }
  // The engine saw more requests than the recorded trials sent, and the surplus is the warm-up. If
  // it fell inside a trial's window, the server would count tokens the client did not, and the
  // verdict above would not be verified.
  EXPECT_GT(fake.count("/v1/completions"), sent);
  EXPECT_TRUE(res->Benchmark.WinnerValidated);
  EXPECT_EQ(res->Benchmark.ServerCounters->Verdict, "verified");
}

// A fresh SGLang server shows a labelled counter only once it has counted.
TEST(ServerCounters, ACounterThatAppearsDuringTheRunCountedFromZero) {
  const MetricsReading before{std::map<std::string, double>{}, ""};
  const MetricsReading after{std::map<std::string, double>{{"sglang:prompt_tokens_total", 40},
                                                           {"sglang:generation_tokens_total", 64}},
                             ""};
  // Counts are ordered output, input, requests. A counter missing from the first reading starts at
  // 0, so the server's share is 64 - 0 output and 40 - 0 input tokens. It has no request counter,
  // so the client's 4 requests are compared with nothing and the verdict still stands.
  const auto c = judgeServerCounters(before, after, {64, 40, 4});
  EXPECT_EQ(c.Verdict, "verified");
  EXPECT_EQ(c.Server, (result::RunCounts{64, 40, std::nullopt}));
}

TEST(ServerCounters, SomeEndpointsCannotBeChecked) {
  struct Case {
    std::string base;
    std::optional<domain::EngineKind> engine;
    std::string reason;
  };
  // An empty reason means the endpoint can be checked. A bare host, or /v1 with or without a
  // trailing slash, leaves the metrics page at the root to the engine; a path before /v1 means
  // other services may share the host. An unknown engine is not ruled out in advance.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:11434/v1", domain::EngineKind::Ollama,
       "not available: Ollama has no metrics page"},
      {"http://gateway.local/team-a/v1", domain::EngineKind::VLLM,
       "endpoint not ours: the API is served under /team-a/v1, and http://gateway.local/metrics "
       "belongs to the host"},
      {"http://127.0.0.1:8000/v1/", domain::EngineKind::VLLM, ""},
      {"http://127.0.0.1:8000", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(serverCountersUnavailable(c.base, c.engine), c.reason);
  }
}

}  // namespace
}  // namespace korvanta::bench
