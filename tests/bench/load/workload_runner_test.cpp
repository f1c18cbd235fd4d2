/*
 * Drives whole workload runs against in-process HTTP servers and checks the metrics they return,
 * then checks the statistics functions on hand-made samples. In the first half a test shapes a
 * fake server, builds an Input, calls runConcurrentWorkloadWith and compares the metrics with what
 * the server was told to send and, in several tests, with what it recorded. Power samplers are
 * replaced with fixed ones, so no reading depends on the machine. The second half needs no server:
 * sample() builds requests with chosen times, so percentiles, peaks and windows can be worked out
 * by hand.
 */
#include "bench/load/workload_runner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bench/load/runner_stats.h"
#include "bench/load/workload.h"
#include "support/fake_openai.h"
#include "support/fake_service.h"

namespace korvanta::bench {
namespace {

using korvanta::testing::HttpRequest;
using korvanta::testing::HttpResponse;
using korvanta::testing::HttpSink;

using namespace std::chrono_literals;
using testing::FakeOpenAI;
using testing::FakeOpenAIOptions;

// Keeps runs independent of the machine's power meters.
WorkloadRunOptions fixedPower(double system = 0, double gpu = 0) {
  WorkloadRunOptions o;
  // The readings are captured by value because the samplers run after this function has returned,
  // when its parameters are gone.
  o.SystemPower = [system](const core::Context&) { return finishedPowerSampler(system); };
  o.GPUPower = [gpu](const core::Context&) { return finishedPowerSampler(gpu); };
  return o;
}

// Sets just the model and the concurrency, so the tests also see the defaults of the other fields,
// such as the profile and the seed. Search and quick mode stay off unless a test turns them on,
// which decides how many requests are sent.
Input input(int concurrency, const std::string& model = "tiny-llama") {
  Input in;
  in.RequestModel = model;
  in.Metrics.Concurrency = concurrency;
  return in;
}

// Reads the prompt from either request shape: a completions body has "prompt", a chat body has
// "messages". The chat case looks at the first message alone, so a prompt must travel whole in
// that message to be found.
std::string promptOf(const FakeOpenAI::Seen& s) {
  auto j = nlohmann::json::parse(s.body);
  if (j.contains("prompt")) return j["prompt"];
  return j["messages"][0]["content"];
}

TEST(WorkloadRunner, RunsTheBudgetAcrossWorkersWithTraceAndTotals) {
  FakeOpenAIOptions o;
  o.tokens = 6;
  FakeOpenAI fake(o);
  auto m = runConcurrentWorkloadWith(fake.url(), input(4), fixedPower(12.5, 300));
  ASSERT_TRUE(m) << m.error().message();

  // Outside quick and search mode four workers get 16 requests on top of one each: 4 + 16 = 20.
  const int N = 4 + 16;
  EXPECT_EQ(m->Repetitions, N);
  EXPECT_EQ(m->FailedRequests, 0);
  EXPECT_EQ(m->FailureRate, 0);
  EXPECT_EQ(m->Concurrency, 4);
  EXPECT_LE(m->PeakConcurrency, 4);
  EXPECT_GE(m->PeakConcurrency, 1);
  EXPECT_EQ(m->TotalOutputTokens, 6 * N);
  EXPECT_EQ(m->OutputTokens, 6);
  // This is the limit sent with the requests, not the length of an answer; the server stops after
  // 6 tokens.
  EXPECT_EQ(m->MaxOutputTokens, 256);
  EXPECT_FALSE(m->OutputTokensEstimated);
  // The peak stays an estimate even when token counts are exact, because a sample's tokens are
  // shared out evenly over its pieces.
  EXPECT_TRUE(m->PeakThroughputEstimated);
  EXPECT_EQ(m->SystemPowerWattsAvg, 12.5);
  EXPECT_EQ(m->GPUPowerWattsAvg, 300);
  EXPECT_EQ(m->Scenario, "balanced_generation");
  EXPECT_EQ(m->WorkloadProfile, "natural");
  EXPECT_EQ(m->ExpectedCacheHitRate, 0.25);
  EXPECT_EQ(m->WorkloadSeed, static_cast<std::int64_t>(DefaultWorkloadSeed));
  EXPECT_EQ(m->WorkloadCorpusSHA256, promptCorpusSHA256());
  EXPECT_EQ(m->InferenceProtocol, "openai_completions_sse");
  EXPECT_GT(m->TokensPerSecond, 0);
  EXPECT_DOUBLE_EQ(m->TotalTokensPerSecond, m->TokensPerSecond + m->InputTokensPerSecond);

  // Request b goes to worker b % 4 and is traced under its own index.
  std::vector<std::string> trace;
  // Workers send in parallel, so the order of arrival at the server varies from run to run. A
  // multiset ignores order but still notices a prompt that was sent twice or left out.
  std::multiset<std::string> expected;
  for (int b = 0; b < N; ++b) {
    auto p = workloadPromptWithSeed("", b % 4, b, "", DefaultWorkloadSeed);
    trace.push_back(promptTraceEntry(b, b % 4, p));
    expected.insert(p);
  }
  // The hash depends on the order of entries. They are listed here by request index, so the runner
  // must order them that way too and not by which answer finished first.
  EXPECT_EQ(m->PromptTraceSHA256, promptTraceSHA256(trace));
  std::multiset<std::string> sent;
  for (const auto& s : fake.requests()) sent.insert(promptOf(s));
  EXPECT_EQ(sent, expected);
}

// Quick mode without turns sends one request per worker, so a concurrency of 0 raised to 1 shows
// up as exactly one request.
TEST(WorkloadRunner, ConcurrencyZeroRunsOneWorker) {
  FakeOpenAI fake;
  Input in = input(0);
  in.QuickTest = true;
  auto m = runConcurrentWorkloadWith(fake.url(), in, fixedPower());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Concurrency, 1);
  EXPECT_EQ(m->Repetitions, 1);
  EXPECT_EQ(m->PeakConcurrency, 1);
}

// Two workers with two turns each make four requests. Worker 0 gets indexes 0 and 2, so its second
// prompt must hold its own first prompt and the answer to it, not those of worker 1.
TEST(WorkloadRunner, MultiTurnCarriesEachWorkersHistory) {
  FakeOpenAIOptions o;
  o.tokens = 3;
  FakeOpenAI fake(o);
  Input in = input(2);
  in.QuickTest = true;
  in.WorkloadProfile = "multi-turn";
  auto m = runConcurrentWorkloadWith(fake.url(), in, fixedPower());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Repetitions, 4);
  const auto first = workloadPromptWithSeed("multi-turn", 0, 0, "", DefaultWorkloadSeed);
  // The fake server answers with three tokens, each with a leading blank. The history is the
  // prompt, a newline and that answer, byte for byte; a difference here would change the second
  // prompt.
  const auto history = first + "\n" + " tok0 tok1 tok2";
  const auto second = workloadPromptWithSeed("multi-turn", 0, 2, history, DefaultWorkloadSeed);
  bool found = false;
  // Searches the whole record, since the position of worker 0's second turn depends on how the two
  // workers interleave.
  for (const auto& s : fake.requests()) found |= promptOf(s) == second;
  EXPECT_TRUE(found);
}

// A 404 from the completions endpoint moves the run to chat completions. Four workers share that
// finding: the refused endpoint sees one request, not four, and the refusal is not counted as a
// failed request of the workload.
TEST(WorkloadRunner, NegotiatesOnceAndEstimatesWithoutUsage) {
  FakeOpenAIOptions o;
  o.fail["/v1/completions"] = {404, "File Not Found"};
  o.usage = false;
  o.tokens = 5;
  o.models = {"runner-negotiation"};
  FakeOpenAI fake(o);
  auto m = runConcurrentWorkloadWith(fake.url(), input(4, "runner-negotiation"), fixedPower());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(fake.count("/v1/completions"), 1);
  EXPECT_EQ(fake.count("/v1/chat/completions"), 20);
  EXPECT_EQ(m->InferenceProtocol, "openai_chat_completions_sse");
  EXPECT_TRUE(m->OutputTokensEstimated);
  EXPECT_TRUE(m->TokensPerSecondEstimated);
  EXPECT_TRUE(m->InputTokensEstimated);
  // With usage switched off the count has to come from the stream: 5 tokens an answer over 20
  // requests gives 100, flagged as estimated.
  EXPECT_EQ(m->TotalOutputTokens, 5 * 20);
}

TEST(WorkloadRunner, VisionModelRecordsTheImageProtocol) {
  FakeOpenAIOptions o;
  o.models = {"Qwen2.5-VL-7B"};
  FakeOpenAI fake(o);
  Input in = input(2, "Qwen2.5-VL-7B");
  in.QuickTest = true;
  auto m = runConcurrentWorkloadWith(fake.url(), in, fixedPower());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->InferenceProtocol, "openai_chat_completions_vlm_sse");
  // The image protocol uses the chat endpoint from the start, with no attempt at plain completions
  // first.
  EXPECT_EQ(fake.count("/v1/completions"), 0);
}

// Unlike a 404, a 500 does not lead to a switch to chat, which this server would have answered.
// When no request succeeds the caller gets an error rather than metrics with a failure rate of 1.
TEST(WorkloadRunner, AllRequestsFailingReturnsTheFirstError) {
  FakeOpenAIOptions o;
  o.fail["/v1/completions"] = {500, "engine exploded"};
  o.models = {"runner-all-fail"};
  FakeOpenAI fake(o);
  auto m = runConcurrentWorkloadWith(fake.url(), input(3, "runner-all-fail"), fixedPower());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "completion request failed with status 500 Internal Server Error: engine exploded");
}

TEST(WorkloadRunner, BrokenStreamsAreFailedRequests) {
  FakeOpenAIOptions o;
  o.breakAfter = 2;
  o.models = {"runner-breaks"};
  FakeOpenAI fake(o);
  auto m = runConcurrentWorkloadWith(fake.url(), input(2, "runner-breaks"), fixedPower());
  ASSERT_FALSE(m);  // every stream breaks
  // Compares the start of the message alone, because the text after the URL describes the broken
  // connection and is not fixed by this test.
  EXPECT_TRUE(m.error().message().starts_with("Post \"" + fake.url() + "/completions\": "))
      << m.error().message();
}

// The server's counters add 10 hit tokens per request, so two requests give 20 in total and 10 on
// average. The query counter must equal the input tokens of the run, which ties the counters to
// this workload.
TEST(WorkloadRunner, CachedTokensFromCountersThatCountTheWorkload) {
  FakeOpenAIOptions o;
  o.prefixCacheMetrics = true;
  o.hitTokensPerRequest = 10;
  FakeOpenAI fake(o);
  Input in = input(2);
  in.QuickTest = true;
  auto m = runConcurrentWorkloadWith(fake.url(), in, fixedPower());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->TotalCachedPromptTokens, 20);
  EXPECT_EQ(m->CachedPromptTokens, 10);
  EXPECT_TRUE(m->CachedPromptTokensObserved);
  EXPECT_EQ(m->CacheHits, 20);
  EXPECT_EQ(m->CacheQueries, static_cast<double>(m->TotalInputTokens));
  EXPECT_DOUBLE_EQ(m->CacheHitRate, 20.0 / static_cast<double>(m->TotalInputTokens));
}

TEST(WorkloadRunner, UsesTheAdvertisedSpellingAndSaysSo) {
  FakeOpenAIOptions o;
  o.models = {"Org/Tiny-Llama"};
  FakeOpenAI fake(o);
  std::ostringstream log;
  Input in = input(1, "org/tiny-llama");
  in.QuickTest = true;
  in.LogMode = LogMode::Detail;
  in.LogWriter = &log;
  auto m = runConcurrentWorkloadWith(fake.url(), in, fixedPower());
  ASSERT_TRUE(m) << m.error().message();
  // The whole log is compared, so any further line written in detail mode would fail the test.
  EXPECT_EQ(log.str(),
            "[DETAIL] Inference server advertises model \"Org/Tiny-Llama\"; using it instead of "
            "configured model \"org/tiny-llama\"\n");
  EXPECT_NE(fake.requests().at(0).body.find("\"model\":\"Org/Tiny-Llama\""), std::string::npos);
}

// The handler cancels the run's own context, so the cancellation comes while a request is in
// flight. The stream never sends its end marker, so an answer cannot complete normally and the run
// has to end through the context.
TEST(WorkloadRunner, CancellationEndsTheRunPromptly) {
  testing::FakeService svc;
  auto ctx = core::Context::withCancel(core::Context::background());
  svc.onGet("/v1/models", [](const HttpRequest&, HttpResponse& res) {
    res.setContent(R"({"data":[{"id":"slow"}]})", "application/json");
  });
  svc.onPost("/v1/completions", [ctx](const HttpRequest&, HttpResponse& res) {
    ctx.cancel();
    res.stream("text/event-stream", [](HttpSink& sink) {
      std::string e = "data: {\"choices\":[{\"text\":\"x\"}]}\n\n";
      std::this_thread::sleep_for(10ms);
      return sink.write(e);
    });
  });
  Input in = input(4, "slow");
  in.Ctx = ctx;
  auto m = runConcurrentWorkloadWith(svc.url() + "/v1", in, fixedPower());
  ASSERT_FALSE(m);
  // The caller must be able to tell a cancelled run from a failed one, so the cause has to survive
  // whatever the transport reports.
  EXPECT_TRUE(core::is(m.error(), core::Canceled()));
}

// --- Statistics ---

using TimePoint = CompletionClock::time_point;

// Start, end and piece times are milliseconds on one shared axis, while ttftMS is counted from the
// start. For example, sample(1000, 0, 5000, 40) runs from second 1 to second 5 with a latency of
// 4000 ms.
completionSample sample(int startMS, int ttftMS, int endMS, std::int64_t tokens,
                        std::vector<int> pieceMS = {}) {
  completionSample s;
  // Offset from the clock's epoch, which stands for "not set".
  const auto base = std::chrono::seconds(100);
  s.StartedAt = TimePoint(base + std::chrono::milliseconds(startMS));
  s.FinishedAt = TimePoint(base + std::chrono::milliseconds(endMS));
  s.TTFT = std::chrono::milliseconds(ttftMS);
  s.Latency = std::chrono::milliseconds(endMS - startMS);
  s.OutputTokens = tokens;
  for (int p : pieceMS) s.ChunkTimes.push_back(TimePoint(base + std::chrono::milliseconds(p)));
  return s;
}

// The rank is p percent of the count, rounded up and at least 1, and the result is a value from
// the list, never a mean of two. For four values p = 95 gives 3.8, so the fourth; p = 0 gives the
// first. Input may be unsorted, and an empty list gives 0.
TEST(WorkloadStats, NearestRankPercentiles) {
  using ms = std::chrono::milliseconds;
  struct Case {
    std::vector<std::chrono::nanoseconds> values;
    double p;
    double want;
  } cases[] = {
      {{ms(120)}, 1, 120},
      {{ms(120)}, 50, 120},
      {{ms(120)}, 99, 120},
      {{ms(40), ms(10), ms(30), ms(20)}, 50, 20},
      {{ms(10), ms(20), ms(30), ms(40)}, 95, 40},
      {{ms(10), ms(20), ms(30), ms(40)}, 0, 10},
      {{}, 50, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p);
    EXPECT_EQ(durationPercentileMS(c.values, c.p), c.want);
  }
  std::vector<std::chrono::nanoseconds> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(ms(i));
  // 95 percent of 20 is exactly 19, so rounding up must not push the rank on to 20.
  EXPECT_EQ(durationPercentileMS(twenty, 95), 19);
}

// Time per output token is latency minus TTFT, divided by tokens minus one, since the first token
// is covered by TTFT. The average weighs requests equally: (10 + 5) / 2 = 7.5, not by their token
// counts.
TEST(WorkloadStats, TPOTSkipsSingleTokenAndDegenerateSamples) {
  std::vector<completionSample> s = {
      sample(0, 10, 110, 11),  // (100 ms) / 10 = 10 ms
      sample(0, 10, 50, 1),    // one token: none
      sample(0, 50, 50, 5),    // TTFT == latency: none
      sample(0, 10, 30, 5),    // 20 / 4 = 5 ms
  };
  EXPECT_EQ(averageTPOTMS(s), 7.5);
  EXPECT_EQ(tpotPercentileMS(s, 50), 5);
  EXPECT_EQ(tpotPercentileMS(s, 99), 10);
  // With no usable sample the results are 0, not a division by zero.
  EXPECT_EQ(averageTPOTMS({sample(0, 1, 9, 1)}), 0);
  EXPECT_EQ(tpotPercentileMS({sample(0, 1, 9, 1)}, 95), 0);
}

// A request that ends at 100 ms and one that starts at 100 ms do not overlap, so back-to-back
// requests of one worker count as one. In the second case all three overlap between 99 and 100 ms.
TEST(WorkloadStats, PeakConcurrencyEndBeforeStart) {
  EXPECT_EQ(peakConcurrency({sample(0, 1, 100, 1), sample(100, 1, 200, 1)}), 1);
  EXPECT_EQ(peakConcurrency({sample(0, 1, 100, 1), sample(99, 1, 200, 1), sample(50, 1, 150, 1)}),
            3);
  EXPECT_EQ(peakConcurrency({}), 0);
}

// Seconds are fixed buckets, not a sliding window: second 0 holds 4 tokens, second 1 holds 5 and
// second 2 holds 2. A window sliding from 900 ms would have found 7.
TEST(WorkloadStats, PeakOutputRatePerWholeSecond) {
  std::vector<completionSample> s = {
      sample(0, 0, 3000, 8, {100, 900, 1100, 1200}),  // 2 tokens a piece
      sample(0, 0, 3000, 3, {1500, 2500, 2600}),      // 1 token a piece
  };
  EXPECT_EQ(peakOutputTokensPerSecond(s, std::chrono::nanoseconds(0)), 5);  // second 1: 2+2+1
  // Without piece times there is nothing to place in a second, so the peak is 0 despite the 4
  // tokens.
  EXPECT_EQ(peakOutputTokensPerSecond({sample(0, 0, 1, 4)}, std::chrono::nanoseconds(0)), 0);
}

// A window lasts while the number of requests in flight is at or above the threshold. A request
// adds tokens in proportion to the part of its duration that lies inside the window.
TEST(WorkloadStats, SteadyStateWindow) {
  // Workers 2: threshold 2. Both in flight from 1 s to 3 s.
  std::vector<completionSample> two = {sample(0, 0, 3000, 30), sample(1000, 0, 5000, 40)};
  auto st = steadyStateThroughput(two, 2);
  EXPECT_DOUBLE_EQ(st.DurationSeconds, 2.0);
  // 30 * 2/3 from the first, 40 * 2/4 from the second, over 2 s.
  EXPECT_DOUBLE_EQ(st.TokensPerSecond, (20.0 + 20.0) / 2.0);

  // With 8 workers the threshold is 8; seven in flight never opens a window.
  std::vector<completionSample> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(sample(0, 0, 1000, 10));
  seven.push_back(sample(2000, 0, 3000, 10));
  auto none = steadyStateThroughput(seven, 8);
  EXPECT_EQ(none.TokensPerSecond, 0);
  EXPECT_EQ(none.DurationSeconds, 0);

  // A window still open at the end does not count; the longest closed one wins.
  std::vector<completionSample> windows = {sample(0, 0, 1000, 10), sample(0, 0, 1000, 10),
                                           sample(2000, 0, 5000, 10), sample(2000, 0, 5000, 10)};
  // Both pairs close their windows, 0 to 1 s and 2 to 5 s, and the longer one is reported.
  auto w = steadyStateThroughput(windows, 2);
  EXPECT_DOUBLE_EQ(w.DurationSeconds, 3.0);
  EXPECT_EQ(steadyStateThroughput({}, 4).DurationSeconds, 0);
  // Zero workers must be handled apart, as a threshold of zero would be met even with nothing in
  // flight.
  EXPECT_EQ(steadyStateThroughput(two, 0).DurationSeconds, 0);
}

TEST(WorkloadStats, SummaryRatesFlagsAndProtocol) {
  auto a = sample(0, 10, 1010, 10, {10, 1010});
  a.InputTokens = 100;
  a.Protocol = CompletionProtocol::Chat;
  a.ChunkLatencies = {std::chrono::milliseconds(1000)};
  auto b = sample(0, 500, 2000, 20, {500, 2000});
  b.InputTokens = 51;
  b.Protocol = CompletionProtocol::Chat;
  b.Multimodal = true;
  b.OutputEstimated = true;
  b.ChunkLatencies = {std::chrono::milliseconds(1500)};
  WorkloadObservation obs;
  obs.Workers = 2;
  obs.FailedRequests = 2;
  // Zero elapsed time is raised to 0.001 s, so the rates stay finite: 30 tokens give 30000 per
  // second.
  obs.ElapsedSeconds = 0;
  obs.MaxTTFTP95MS = 100;
  obs.Profile = "shared-prefix";
  auto m = summarizeWorkload({a, b}, obs);
  EXPECT_EQ(m.TokensPerSecond, 30 / 0.001);
  // Goodput counts requests within the 100 ms TTFT limit: the first took 10 ms, the second 500 ms,
  // so one counts.
  EXPECT_EQ(m.GoodputRequestsPerSecond, 1 / 0.001);
  EXPECT_EQ(m.InputTokens, 76);  // 75.5 rounds away from zero
  EXPECT_EQ(m.OutputTokens, 15);
  // Two failures against two finished samples: 2 / (2 + 2).
  EXPECT_EQ(m.FailureRate, 0.5);
  // One estimated sample is enough to mark the totals as estimated, and likewise one multimodal
  // sample selects the image protocol name below.
  EXPECT_TRUE(m.OutputTokensEstimated);
  EXPECT_TRUE(m.TokensPerSecondEstimated);
  EXPECT_FALSE(m.InputTokensEstimated);
  EXPECT_EQ(m.InferenceProtocol, "openai_chat_completions_vlm_sse");
  EXPECT_EQ(m.StreamChunkLatencyMeanMS, 1250);
  EXPECT_EQ(m.StreamChunkLatencyP50MS, 1000);
  EXPECT_EQ(m.TimeToFirstTokenMS, 255);
  EXPECT_EQ(m.ExpectedCacheHitRate, 0.75);
  EXPECT_FALSE(m.CachedPromptTokensObserved);

  // The samples now differ in protocol, so no single name fits the run.
  a.Protocol = CompletionProtocol::Completions;
  EXPECT_EQ(summarizeWorkload({a, b}, obs).InferenceProtocol, "");
}

}  // namespace
}  // namespace korvanta::bench
