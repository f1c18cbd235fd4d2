#include <gtest/gtest.h>

#include <memory>
#include <semaphore>
#include <thread>

#include "bench/load/arrival_schedule.h"
#include "bench/load/workload.h"
#include "bench/load/workload_runner.h"
#include "support/fake_openai.h"
#include "support/fake_service.h"

namespace korvanta::bench {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpSink;

// An engine that cannot batch: one answer at a time, its first token `delay`
// after the answer before it has ended, then at once the rest.
class SingleSlotServer {
 public:
  explicit SingleSlotServer(std::chrono::milliseconds delay) {
    svc_.onGet("/v1/models", [](const HttpRequest&, HttpResponse& res) {
      res.setContent(R"({"object":"list","data":[{"id":"tiny-llama"}]})", "application/json");
    });
    svc_.onPost("/v1/completions", [this, delay](const HttpRequest&, HttpResponse& res) {
      res.stream("text/event-stream", [this, delay](HttpSink& sink) {
        Hold hold(slot_);
        std::this_thread::sleep_for(delay);
        sink.write(
            "data: {\"choices\":[{\"text\":\" hi\",\"index\":0}]}\n\n"
            "data: {\"choices\":[{\"text\":\" there\",\"index\":0,\"finish_reason\":"
            "\"length\"}],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,"
            "\"total_tokens\":7}}\n\ndata: [DONE]\n\n");
        sink.done();
        return true;
      });
    });
    svc_.start();
  }
  std::string url() { return svc_.url() + "/v1"; }

 private:
  // A semaphore rather than a mutex: nothing ties an answer to one thread.
  struct Hold {
    explicit Hold(std::binary_semaphore& s) : slot(s) { slot.acquire(); }
    ~Hold() { slot.release(); }
    std::binary_semaphore& slot;
  };
  std::binary_semaphore slot_{1};
  testing::FakeService svc_;  // last: stopped before the slot goes
};

TEST(ArrivalSchedule, PinnedForASeedAndStretchedByTheRate) {
  // A change here changes every open-loop run made with a recorded seed.
  const std::vector<nanoseconds> pinned = {0ns,          424460037ns,  1143039567ns,
                                           2206787806ns, 2422519200ns, 2847942228ns};
  EXPECT_EQ(arrivalSchedule(Arrivals::Poisson, 2, 6, DefaultWorkloadSeed), pinned);

  // The same seed at twice the rate: the same pattern at half the spacing.
  const auto faster = arrivalSchedule(Arrivals::Poisson, 4, 6, DefaultWorkloadSeed);
  for (size_t i = 0; i < pinned.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(faster[i].count()), pinned[i].count() / 2.0, 1) << i;
  }
  EXPECT_NE(arrivalSchedule(Arrivals::Poisson, 2, 6, DefaultWorkloadSeed + 1), pinned);

  // Over many arrivals the gaps average out at 1 / rate.
  const auto many = arrivalSchedule(Arrivals::Poisson, 5, 20001, 42);
  EXPECT_NEAR(std::chrono::duration<double>(many.back()).count() / 20000, 0.2, 0.2 * 0.03);

  EXPECT_EQ(arrivalSchedule(Arrivals::Constant, 4, 4, 42),
            (std::vector<nanoseconds>{0ms, 250ms, 500ms, 750ms}));
  EXPECT_TRUE(arrivalSchedule(Arrivals::Poisson, 0, 4, 42).empty());
}

// A server that takes `delay` to its first token and answers one request at a
// time, offered constant arrivals. Every bound below follows from that
// service alone, whatever the machine's speed: the k-th answer served cannot
// start before k earlier first-token delays have passed.
TEST(OpenLoopWorkload, TimesEachRequestFromWhenItWasDue) {
  const auto delay = 100ms;
  struct Case {
    const char* name;
    double rate;
    int cap;  // 0: none
    int requests;
  } cases[] = {
      // One arrival every 500 ms: nothing queues, TTFT is the delay.
      {"within capacity", 2, 0, 4},
      // One every 20 ms against 100 ms of service: the queue grows by about
      // four requests per answer.
      {"above capacity", 50, 0, 6},
      // The same with one request in flight: the queue forms in the client,
      // and the requests go out late.
      {"above capacity, one slot", 50, 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SingleSlotServer server(delay);
    Input in;
    in.RequestModel = "tiny-llama";
    in.Metrics.OfferedRequestRate = c.rate;
    in.Arrivals = Arrivals::Constant;
    in.MaxConcurrency = c.cap;
    WorkloadRunOptions opts;
    opts.SystemPower = [](const core::Context&) { return finishedPowerSampler(0); };
    opts.GPUPower = [](const core::Context&) { return finishedPowerSampler(0); };
    opts.Requests = c.requests;
    auto m = runConcurrentWorkloadWith(server.url(), in, opts);
    ASSERT_TRUE(m) << m.error().message();

    const int n = c.requests;
    const double d = std::chrono::duration<double, std::milli>(delay).count();
    const double gap = 1000 / c.rate;
    EXPECT_EQ(m->Repetitions, n);
    EXPECT_EQ(m->FailedRequests, 0);
    EXPECT_EQ(m->Arrivals, "constant");
    EXPECT_EQ(m->OfferedRequestRate, c.rate);
    EXPECT_EQ(m->MaxConcurrency, c.cap);
    EXPECT_GT(m->AchievedRequestRate, 0);
    EXPECT_GE(m->TimeToFirstTokenP50MS, d);
    if (gap > d) {
      // A generous bound: far below the queueing case, never a timing test.
      EXPECT_LT(m->TimeToFirstTokenP50MS, d + 0.5 * gap);
      continue;
    }
    // Served one by one from the first arrival on, the answers' first tokens
    // come at the earliest d, 2d, ... nd, while request k was due at k gaps:
    // the mean TTFT is at least (n + 1) d / 2 - (n - 1) gap / 2, the last at
    // least n d - (n - 1) gap.
    EXPECT_GE(m->TimeToFirstTokenMS, (n + 1) * d / 2 - (n - 1) * gap / 2);
    EXPECT_GE(m->TimeToFirstTokenP95MS, n * d - (n - 1) * gap);
    if (c.cap == 1) {
      // Request k goes out only after answer k - 1, no earlier than k d,
      // while it was due at k gaps.
      EXPECT_EQ(m->Concurrency, 1);
      EXPECT_GE(m->PeakConcurrency, 2);  // due and waiting counts as outstanding
      EXPECT_GE(m->LateRequests, n - 1);
      EXPECT_GE(m->MaxLatenessMS, (n - 1) * (d - gap));
    }
  }
}

// The loop's arrival clock: requests due together all go out, one that finds
// every slot taken waits for an answer, the clock wakes the loop across gaps
// with nothing else to wake it, and nothing goes out before it was due. The
// same for both transports, which share the loop.
TEST(OpenLoopWorkload, SendsEveryRequestWhenDueAndNeverBefore) {
  testing::FakeOpenAIOptions o;
  o.tokens = 3;
  o.firstTokenDelay = 20ms;
  testing::FakeOpenAI fake(o);
  for (bool libcurl : {false, true}) {
    SCOPED_TRACE(libcurl ? "libcurl" : "own connections");
    WorkloadPlan plan;
    plan.Endpoint = fake.url();
    plan.Model = o.models[0];
    plan.Workers = 2;  // the cap
    plan.MaxOutputTokens = 3;
    plan.RequestTimeout = 10s;
    plan.Libcurl = libcurl;
    // Three at once against two slots, then arrivals after quiet gaps.
    plan.Arrivals = {0ms, 0ms, 0ms, 150ms, 150ms, 300ms};
    plan.Requests = static_cast<int>(plan.Arrivals.size());

    const WorkloadOutcome out = driveWorkload(core::Context::background(), plan);
    ASSERT_TRUE(out.Errors.empty()) << out.Errors.front().message();
    EXPECT_EQ(out.Samples.size(), plan.Arrivals.size());
    EXPECT_LE(out.PeakInFlight, 2);
    ASSERT_EQ(out.SentAt.size(), plan.Arrivals.size());
    for (size_t i = 0; i < plan.Arrivals.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(out.SentAt[i].has_value());
      EXPECT_GE(*out.SentAt[i], out.Start + plan.Arrivals[i]);
    }
    // The third waited for one of the first two answers, which took at least
    // the first-token delay.
    EXPECT_GE(*out.SentAt[2] - out.Start, o.firstTokenDelay);
  }
}

}  // namespace
}  // namespace korvanta::bench
