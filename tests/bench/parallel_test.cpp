/*
 * Checks how vLLM layouts are chosen from GPU count, model configuration and memory fit, how
 * memory fractions are planned, read and replaced, and how a managed server is stopped. The probe
 * tests join these parts: plans are started, awaited, measured at concurrency one and two and
 * stopped, and the highest rate wins. Scripted hosts, engines and ports replace hardware,
 * processes and clocks, except where a loopback socket or HTTP service is itself part of the test.
 * The fakes hand out callbacks that point back into them, so they must outlive the runner, waiter
 * or environment made from them.
 */
#include "bench/parallel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta::bench {
namespace {

using korvanta::testing::HttpRequest;
using korvanta::testing::HttpResponse;

using korvanta::testing::FakeService;
using korvanta::testing::TempDir;

// Describes a host with the given number of GPUs, all of them visible, so the results do not
// depend on the machine that runs the tests.
ArgsEnv gpuEnv(int gpus) {
  ArgsEnv env;
  env.scanHost = [gpus]() -> core::Result<hardware::Host> {
    hardware::Host h;
    h.GPUCount = gpus;
    return h;
  };
  env.visibleGPUCount = [](int physical) -> core::Result<int> { return physical; };
  env.modelStorageDir = []() -> core::Result<std::string> { return std::string(); };
  return env;
}

// Fits on hosts with at least minGPUs GPUs.
FitEstimator fitsFrom(int minGPUs) {
  // Starting from the default estimator replaces only the estimate. The count is read from the
  // host passed in, so one estimator can judge several counts: with minGPUs 2, one GPU fails and
  // two pass.
  FitEstimator fit = defaultFitEstimator();
  fit.estimate = [minGPUs](std::string_view, const models::Model&, const hardware::Host& h) {
    fit::Result r;
    r.Fits = h.GPUCount >= minGPUs;
    return r;
  };
  return fit;
}

// The fixture owns the temporary directory, so the files written by withModel last until the test
// ends.
class Layouts : public ::testing::Test {
 protected:
  Input withModel(const std::string& config, const std::string& gpuModel, int gpus) {
    Input in;
    in.Quantization = "fp16";
    // An empty config leaves LocalModelPath unset, which is how a case asks for a model without a
    // configuration. Other calls write the same file, so an Input from an earlier call would then
    // read the newer text.
    if (!config.empty()) {
      dir.write("model/config.json", config);
      in.LocalModelPath = dir.join("model");
    }
    in.Host.GPUModel = gpuModel;
    in.Host.GPUCount = gpus;
    in.Host.VRAMGBPerGPU = 24;
    return in;
  }
  TempDir dir;
};

// Plain lists of GPU count, tensor size and pipeline size compare with literals and print readably
// when a test fails.
std::vector<std::vector<int>> triples(const std::vector<parallelPlan>& plans) {
  std::vector<std::vector<int>> out;
  for (const auto& p : plans) {
    out.push_back({p.GPUCount, p.TensorParallelSize, p.PipelineParallelSize});
  }
  return out;
}

// Both numbers divide by 1, 2 and 4 but not by 3 (151936 / 4 = 37984), so three GPUs can only be
// used as pipeline stages.
const char* kQwenConfig = R"({"num_attention_heads": 32, "vocab_size": 151936})";

// The GeForce card puts more pipeline stages first, the SXM card more tensor parallelism. In each
// plan the two sizes multiply to the GPU count. Three GPUs give only {3, 1, 3} on both cards,
// because 32 heads do not split three ways.
TEST_F(Layouts, PlanOrderFollowsTheInterconnect) {
  struct Case {
    std::string gpu;
    std::vector<std::vector<int>> want;
  };
  const Case cases[] = {
      {"NVIDIA GeForce RTX 4090",
       {{1, 1, 1}, {2, 1, 2}, {2, 2, 1}, {3, 1, 3}, {4, 1, 4}, {4, 2, 2}, {4, 4, 1}}},
      {"NVIDIA A100-SXM4-80GB",
       {{1, 1, 1}, {2, 2, 1}, {2, 1, 2}, {3, 1, 3}, {4, 4, 1}, {4, 2, 2}, {4, 1, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gpu);
    Input in = withModel(kQwenConfig, c.gpu, 4);
    EXPECT_EQ(triples(adaptiveVLLMParallelPlans("", in, gpuEnv(4), fitsFrom(1))), c.want);
  }
}

// The model fits from four GPUs on, so the plans for one to three disappear. This GPU name lacks
// the SXM part, yet the larger tensor sizes still come first.
TEST_F(Layouts, PlansOnlyForGPUCountsThatFit) {
  Input in = withModel(kQwenConfig, "NVIDIA A100", 4);
  EXPECT_EQ(triples(adaptiveVLLMParallelPlans("", in, gpuEnv(4), fitsFrom(4))),
            (std::vector<std::vector<int>>{{4, 4, 1}, {4, 2, 2}, {4, 1, 4}}));
  // A GPU selection that cannot be read yields an empty list; the function returns plain plans, so
  // the caller sees no error text.
  ArgsEnv hidden = gpuEnv(4);
  hidden.visibleGPUCount = [](int) -> core::Result<int> {
    return core::fail(core::Error("invalid GPU selection"));
  };
  EXPECT_TRUE(adaptiveVLLMParallelPlans("", in, hidden, fitsFrom(1)).empty());
}

// A count is kept when it divides the heads and, if the configuration names it, the vocabulary.
// Six heads on six GPUs give 1, 2, 3 and 6, since 4 and 5 leave a remainder.
TEST_F(Layouts, GPUCountsEveryDimensionDivides) {
  struct Case {
    std::string name;
    std::string config;
    // gpus is what the host has, minFit the smallest count on which the model fits. With 4 and 2,
    // the count 1 is dropped although it divides everything.
    int gpus, minFit;
    // Empty for a single GPU, rather than {1}, because there is nothing to choose between.
    std::vector<int> want;
  };
  const Case cases[] = {
      {"heads and vocabulary", kQwenConfig, 4, 1, {1, 2, 4}},
      {"six heads", R"({"num_attention_heads": 6})", 6, 1, {1, 2, 3, 6}},
      {"no configuration: powers of two", "", 8, 1, {1, 2, 4, 8}},
      {"too small for one GPU", kQwenConfig, 4, 2, {2, 4}},
      {"a single GPU has no choice", kQwenConfig, 1, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = withModel(c.config, "NVIDIA A100", c.gpus);
    EXPECT_EQ(adaptiveVLLMGPUCounts("", in, gpuEnv(c.gpus), fitsFrom(c.minFit)), c.want);
  }
}

// A request above the free share is lowered: 30 of 80 GiB is 0.375, so 0.9 becomes 0.34, followed
// by two steps of 0.05 down. With 79 GiB free the request itself comes first. Steps below 0.1 are
// left out: 0.2 gives 0.2, 0.15 and 0.1, while 0.14 stands alone because the next would be 0.09.
TEST(MemoryFractions, PlannedFromFreeMemory) {
  struct Case {
    double requested, freeGiB, totalGiB;
    std::vector<double> want;
    // Empty when planning must succeed; otherwise the full message, with amounts to two decimals.
    std::string error;
  };
  const Case cases[] = {
      {0.9, 30, 80, {0.34, 0.29, 0.24}, ""},
      {0.95, 79, 80, {0.95, 0.90, 0.85}, ""},
      {0.5, 79, 80, {0.5, 0.45, 0.4}, ""},
      {0.2, 79, 80, {0.2, 0.15, 0.1}, ""},
      {0.14, 79, 80, {0.14}, ""},
      {0.29, 79, 80, {0.29, 0.24, 0.19}, ""},
      {0.9,
       8,
       80,
       {},
       "GPU has only 8.00 GiB free of 80.00 GiB; stop other GPU processes or services before smart "
       "bench"},
      {0.05,
       79,
       80,
       {},
       "no safe GPU memory utilization is available with 79.00 GiB free of 80.00 GiB"},
      {0, 30, 80, {}, "invalid GPU memory values: requested 0.00, free 30.00 GiB, total 80.00 GiB"},
      {0.9,
       -1,
       80,
       {},
       "invalid GPU memory values: requested 0.90, free -1.00 GiB, total 80.00 GiB"},
      {0.9, 30, 0, {}, "invalid GPU memory values: requested 0.90, free 30.00 GiB, total 0.00 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.requested << " " << c.freeGiB << "/" << c.totalGiB);
    auto got = planVLLMGPUUtilizationRetries(c.requested, c.freeGiB, c.totalGiB);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // The doubles are compared exactly, so the planner must return the same values as the
    // literals, without rounding error left over from the subtraction.
    EXPECT_EQ(*got, c.want);
  }
}

// The message sits behind other text and has a line break in the middle of the sentence. It also
// names two utilizations: the first, 0.9, is the one in force and must be taken, not the 0.8 in
// the advice that follows.
TEST(StartupMemoryError, ParsedFromTheEngineMessage) {
  const std::string message =
      "engine failed\nValueError: Free memory on device cuda:1 (30.5/79.19 GiB) on startup is "
      "less than desired\nGPU memory utilization (0.9, 71.27 GiB). Decrease GPU memory "
      "utilization (0.8, 1 GiB),";
  auto got = parseVLLMStartupMemoryError(message);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->device, "cuda:1");
  EXPECT_EQ(got->freeGiB, 30.5);
  EXPECT_EQ(got->totalGiB, 79.19);
  EXPECT_EQ(got->utilization, 0.9);

  // Each of the first two texts has one bad number, a total of zero and an amount with two decimal
  // points; neither may give a partly filled result.
  for (std::string text : {
           "free memory on device cuda:0 (1.0/0 GiB) ... gpu memory utilization (0.9,",
           "free memory on device cuda:0 (1.2.3/80 GiB) ... gpu memory utilization (0.9,",
           "connection refused",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseVLLMStartupMemoryError(text));
  }
}

// Reading and setting both work on the first occurrence: with 0.95 and 0.5 given, 0.95 is read and
// only that one becomes 0.80. The value is written with two decimals.
TEST(FractionArgument, ReadAndReplaced) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string name;
    Args args;
    std::optional<double> found;
    Args set;  // after setting 0.8
  };
  // Reading and setting can differ. The value "most" reads as absent but is still replaced in
  // place, while a flag at the very end has nothing to replace, so a new pair is appended after
  // it.
  const Case cases[] = {
      {"present",
       {"serve", "--gpu-memory-utilization", "0.95", "--gpu-memory-utilization", "0.5"},
       0.95,
       {"serve", "--gpu-memory-utilization", "0.80", "--gpu-memory-utilization", "0.5"}},
      {"absent", {"serve"}, std::nullopt, {"serve", "--gpu-memory-utilization", "0.80"}},
      {"flag without value",
       {"serve", "--gpu-memory-utilization"},
       std::nullopt,
       {"serve", "--gpu-memory-utilization", "--gpu-memory-utilization", "0.80"}},
      {"value not a number",
       {"--gpu-memory-utilization", "most"},
       std::nullopt,
       {"--gpu-memory-utilization", "0.80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpuUtilizationFromArgs(c.args), c.found);
    EXPECT_EQ(setGPUUtilizationArg(c.args, 0.8), c.set);
  }
}

// Several wordings of the same cause have to count, among them the beginning of the startup
// message parsed above. A refused connection must not, although it too can follow a failed start.
TEST(ResourceExhaustion, RecognisesMemoryFailures) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB", true},
      {"ValueError: No available memory for the cache blocks", true},
      {"Free memory on device cuda:0 (2/80 GiB) on startup", true},
      {"RESOURCE EXHAUSTED", true},
      {"dial tcp 127.0.0.1:8000: connection refused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isResourceExhaustion(core::Error(c.text)), c.want);
  }
  // An empty optional stands for no error, hence no memory failure.
  EXPECT_FALSE(isResourceExhaustion(std::optional<core::Error>()));
}

// Records the addresses tried and the waits instead of touching the network or clock.
struct FakePorts {
  int busyTries = 0;              // answers "busy" this many times, then "free"
  std::optional<bool> listening;  // whether something answers there; unset: not asked
  std::vector<std::string> tried;
  std::vector<int> sleptMS;
  // The callbacks capture this, so the object must stay where it is while the waiter is in use.
  PortWaiter waiter() {
    PortWaiter w{
        .canListen =
            [this](const std::string& address) {
              tried.push_back(address);
              // The address is recorded first, so the size includes the current check: with
              // busyTries 3, the checks one to three say busy and the fourth says free.
              return static_cast<int>(tried.size()) > busyTries;
            },
        .answers = nullptr,
        .sleep = [this](std::chrono::milliseconds d) { sleptMS.push_back(int(d.count())); },
    };
    // Left null when unset, so the code under test has canListen alone to go by.
    if (listening) w.answers = [this](const std::string&) { return *listening; };
    return w;
  }
};

TEST(StopManagedServer, WaitsForThePortThenASecond) {
  struct Case {
    std::string address;
    int busy;
    std::optional<bool> listening;
    std::string tried;
    size_t tries;
  };
  // Thirty checks with 500 ms after each make up the 15 seconds. An address without a port is
  // completed with 8000, and the brackets of an IPv6 address are kept.
  const Case cases[] = {
      {"127.0.0.1:9123", 0, std::nullopt, "127.0.0.1:9123", 1},
      {"127.0.0.1:9123", 3, std::nullopt, "127.0.0.1:9123", 4},
      {"[::1]:8001", 1, std::nullopt, "[::1]:8001", 2},
      {"localhost", 0, std::nullopt, "localhost:8000", 1},
      {"127.0.0.1:9123", 1000, std::nullopt, "127.0.0.1:9123", 30},  // gives up after 15 s
      {"127.0.0.1:9123", 3, true, "127.0.0.1:9123", 4},              // still shutting down: waits
      {"127.0.0.1:9123", 1000, true, "127.0.0.1:9123", 30},
      // Nothing listens: only lingering connections hold the port; no wait.
      {"127.0.0.1:9123", 1000, false, "127.0.0.1:9123", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " busy " + std::to_string(c.busy));
    FakePorts ports;
    ports.busyTries = c.busy;
    ports.listening = c.listening;
    int stops = 0;
    // The stop function reports an error, and the wait for the port must follow all the same.
    stopManagedServer(
        [&]() -> core::Status {
          ++stops;
          return core::fail(core::Error("already stopped"));
        },
        c.address, ports.waiter());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(ports.tried.size(), c.tries);
    EXPECT_EQ(ports.tried.front(), c.tried);
    // One 500 ms wait follows each busy check, none follows a check that found the port free. Busy
    // 3 gives 4 checks and 3 waits; busy 1000 gives 30 checks and 30 waits.
    std::vector<int> want(c.tries - (c.tries > size_t(c.busy) ? 1 : 0), 500);
    // With nothing answering, the first busy check ends the polling, and only the final second
    // remains.
    if (c.listening == false) want.clear();
    want.push_back(1000);
    EXPECT_EQ(ports.sleptMS, want);
  }
  // An empty stop function means there is no server to stop, so there is no port to wait for
  // either.
  FakePorts ports;
  stopManagedServer(StopFunc(), "127.0.0.1:9123", ports.waiter());
  EXPECT_TRUE(ports.tried.empty());
  EXPECT_TRUE(ports.sleptMS.empty());
}

// Runs the default waiter on real loopback sockets. A live listener makes the port answer and
// refuse a bind, and closing it must reverse both at once.
TEST(StopManagedServer, DefaultCheckJudgesThePortAsTheStrictestEngineBindsIt) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string listening = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const PortWaiter& w = defaultPortWaiter();
  EXPECT_FALSE(w.canListen(listening));
  EXPECT_TRUE(w.answers(listening));
  ::close(fd);
  EXPECT_TRUE(w.canListen(listening));
  EXPECT_FALSE(w.answers(listening));
  // The port has to be a number; a service name counts as not usable.
  EXPECT_FALSE(w.canListen("127.0.0.1:http"));

  // A port whose last server is gone but whose connection lingers: llama.cpp
  // cannot bind it, so neither may the check.
  for (bool reuseAddr : {true, false}) {
    // On Linux, SO_REUSEADDR gets a bind past a lingering connection only if the earlier socket
    // had set it too. Both histories are tried, and neither may make the port look free.
    SCOPED_TRACE(reuseAddr ? "departed server set SO_REUSEADDR" : "departed server set nothing");
    const std::string lingering = "127.0.0.1:" + std::to_string(testing::lingeringPort(reuseAddr));
    EXPECT_FALSE(w.canListen(lingering));
    EXPECT_FALSE(w.answers(lingering));
  }
}

// A vLLM that starts, becomes ready and serves at rates scripted per layout.
struct FakeEngine {
  // A size with no entry starts, or becomes ready, without an error.
  std::map<int, std::string> startErrors;  // by TP size
  std::map<int, std::string> readyErrors;
  // A pair with no entry makes the workload fail with "boom", so a test scripts a failure by
  // leaving the score out.
  std::map<std::pair<int, int>, double> scores;  // (TP, concurrency) -> tokens/s
  std::vector<std::vector<std::string>> started;
  std::vector<int> workloadConcurrencies;
  int stops = 0;
  // Set by the latest start and read by the readiness and workload callbacks, so the fake can play
  // only one server at a time.
  int currentTP = 0;

  // Gives 0 when the flag is absent. If it is present, a number has to follow it.
  static int tpOf(const std::vector<std::string>& args) {
    auto it = std::find(args.begin(), args.end(), "--tensor-parallel-size");
    return it == args.end() ? 0 : std::stoi(*(it + 1));
  }

  Runner runner() {
    Runner r;
    r.StartServer = [this](const std::vector<std::string>& args,
                           const EnvList&) -> core::Result<StopFunc> {
      // Recorded before a scripted failure returns, so started counts attempts. A failed start
      // hands out no stop function and therefore adds nothing to stops.
      started.push_back(args);
      currentTP = tpOf(args);
      if (auto e = startErrors.find(currentTP); e != startErrors.end()) {
        return core::fail(core::Error(e->second));
      }
      return StopFunc([this]() -> core::Status {
        ++stops;
        return {};
      });
    };
    r.RunWorkload = [this](const std::string& endpoint, const Input& in) -> core::Result<Metrics> {
      // The probe must pass on its own settings: a quick test at a fixed concurrency, even though
      // probeInput asks for an adaptive one.
      EXPECT_EQ(endpoint, "http://127.0.0.1:8123/v1");
      EXPECT_TRUE(in.QuickTest);
      EXPECT_FALSE(in.AdaptiveConcurrency);
      workloadConcurrencies.push_back(in.Metrics.Concurrency);
      auto it = scores.find({currentTP, in.Metrics.Concurrency});
      if (it == scores.end()) return core::fail(core::Error("boom"));
      Metrics m;
      m.TokensPerSecond = it->second;
      return m;
    };
    r.LastServerOutput = [] { return std::string("server output"); };
    return r;
  }

  // The result points into both this engine and ports, so both must outlive it.
  ProbeEnv env(FakePorts& ports) {
    ProbeEnv e;
    e.args = gpuEnv(4);
    e.waitReady = [this](const Input&, const std::string& base,
                         const OutputSource& output) -> core::Status {
      EXPECT_EQ(base, "http://127.0.0.1:8123/v1");
      // Calling the source shows that the runner's server output reaches the readiness wait, where
      // it can explain a failure.
      EXPECT_EQ(output(), "server output");
      if (auto e = readyErrors.find(currentTP); e != readyErrors.end()) {
        return core::fail(core::Error(e->second));
      }
      return {};
    };
    e.ports = ports.waiter();
    return e;
  }
};

// AdaptiveConcurrency starts as true so that the fake workload can tell whether the probe turned
// it off. The log is held by pointer and must outlive the Input.
Input probeInput(std::ostream& log) {
  Input in;
  in.Model.HFRepo = "Qwen/Qwen3-8B";
  in.Model.ContextLen = 4096;
  in.AdaptiveConcurrency = true;
  in.LogMode = LogMode::Detail;
  in.LogWriter = &log;
  return in;
}

// Each plan uses all four GPUs and has a TP size of its own, which is how FakeEngine tells them
// apart.
const std::vector<parallelPlan> kPlans = {{4, 4, 1}, {4, 2, 2}, {4, 1, 4}};

// One plan fails at each stage: TP4 at the start, TP2 while getting ready, TP1 at concurrency 2.
// TP1 still wins with the 50 tokens/s from concurrency 1, because a later failure does not take
// away a score already measured.
TEST(ParallelProbe, SkipsFailingPlansAndKeepsTheFastest) {
  FakeEngine engine;
  engine.startErrors[4] = "CUDA out of memory";
  engine.readyErrors[2] = "inference server did not become ready";
  // The higher TP2 scores are bait: that server never becomes ready, so they must not be used.
  engine.scores = {{{1, 1}, 50}, {{2, 1}, 500}, {{2, 2}, 900}};
  FakePorts ports;
  std::ostringstream log;
  auto got = probeVLLMParallelPlans(engine.runner(), "127.0.0.1:8123", "", kPlans, probeInput(log),
                                    engine.env(ports));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, (parallelPlan{4, 1, 4}));
  EXPECT_EQ(log.str(),
            "[SYSTEM] Quick-probing 3 TP/PP plans before the full vLLM sweep\n"
            "[SYSTEM] Probe TP4+PP1 on 4 GPU(s)\n"
            "[!] Probe TP4+PP1 failed to start: CUDA out of memory\n"
            "[SYSTEM] Probe TP2+PP2 on 4 GPU(s)\n"
            "[!] Probe TP2+PP2 did not become ready: inference server did not become ready\n"
            "[SYSTEM] Probe TP1+PP4 on 4 GPU(s)\n"
            "[DETAIL] Probe TP1+PP4 c1: 50.00 tokens/s\n"
            "[!] Probe TP1+PP4 failed at concurrency 2: boom\n"
            "[SYSTEM] Selected TP1+PP4 on 4 GPU(s) for the full vLLM sweep (50.00 tokens/s probe "
            "peak)\n");
  EXPECT_EQ(engine.stops, 2) << "the unready and the measured server are stopped";
  EXPECT_EQ(engine.workloadConcurrencies, (std::vector<int>{1, 2}));
  // The probe's own limits, with the model's context when it is at most 8192.
  const auto& args = engine.started.back();
  for (auto [flag, value] :
       std::vector<std::pair<std::string, std::string>>{{"--max-model-len", "4096"},
                                                        {"--max-num-seqs", "2"},
                                                        {"--max-num-batched-tokens", "2048"},
                                                        {"--pipeline-parallel-size", "4"},
                                                        {"--port", "8123"}}) {
    auto it = std::find(args.begin(), args.end(), flag);
    ASSERT_NE(it, args.end()) << flag;
    EXPECT_EQ(*(it + 1), value) << flag;
  }
}

// TP4 and TP2 both peak at 600, one at concurrency 2 and the other at 1, and the plan listed first
// is kept. TP1 has no score for concurrency 1, and its 599 would lose anyway.
TEST(ParallelProbe, TiesKeepTheEarlierPlanAndLongContextsAreCapped) {
  FakeEngine engine;
  engine.scores = {{{4, 1}, 300}, {{4, 2}, 600}, {{2, 1}, 600}, {{2, 2}, 100}, {{1, 2}, 599}};
  FakePorts ports;
  std::ostringstream log;
  Input in = probeInput(log);
  in.Model.ContextLen = 131072;
  auto got =
      probeVLLMParallelPlans(engine.runner(), "127.0.0.1:8123", "", kPlans, in, engine.env(ports));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (parallelPlan{4, 4, 1}));
  // All three servers started, so all are stopped, including the one whose workload failed.
  EXPECT_EQ(engine.stops, 3);
  for (const auto& args : engine.started) {
    auto it = std::find(args.begin(), args.end(), "--max-model-len");
    ASSERT_NE(it, args.end());
    EXPECT_EQ(*(it + 1), "8192");
  }
}

TEST(ParallelProbe, FailsOnlyWhenNoPlanScores) {
  FakeEngine engine;  // every workload run fails
  FakePorts ports;
  std::ostringstream log;
  auto got = probeVLLMParallelPlans(engine.runner(), "127.0.0.1:8123", "", kPlans, probeInput(log),
                                    engine.env(ports));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "all vLLM TP/PP probe plans failed");
  EXPECT_EQ(engine.started.size(), 3u);

  // No plans to probe is a success holding an empty optional, which a caller can tell from a
  // failed probe.
  auto none = probeVLLMParallelPlans(engine.runner(), "127.0.0.1:8123", "", {}, probeInput(log),
                                     engine.env(ports));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A runner lacking one of its functions is turned down with a message of its own instead of
  // counting as failed plans.
  Runner missing = engine.runner();
  missing.RunWorkload = nullptr;
  auto unconfigured = probeVLLMParallelPlans(missing, "127.0.0.1:8123", "", kPlans, probeInput(log),
                                             engine.env(ports));
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().message(), "vLLM parallel probe is not configured");
}

// Leaves waitReady at its default, so readiness is judged by real HTTP requests to the probed
// address.
TEST(ParallelProbe, WaitsForTheModelListOfTheStartedServer) {
  FakeService service;
  int polls = 0;
  service.onGet("/v1/models", [&](const HttpRequest&, HttpResponse& res) {
    ++polls;
    res.setContent(R"({"data":[{"id":"Qwen/Qwen3-8B"}]})", "application/json");
  });
  const std::string address = "127.0.0.1:" + std::to_string(service.port());
  Runner r;
  int stops = 0;
  r.StartServer = [&](const std::vector<std::string>&, const EnvList&) -> core::Result<StopFunc> {
    return StopFunc([&]() -> core::Status {
      ++stops;
      return {};
    });
  };
  r.RunWorkload = [&](const std::string& endpoint, const Input& in) -> core::Result<Metrics> {
    EXPECT_EQ(endpoint, "http://" + address + "/v1");
    Metrics m;
    // Both plans score 10 and then 20 tokens/s, so the tie goes to the first, {2, 2, 1}.
    m.TokensPerSecond = 10.0 * in.Metrics.Concurrency;
    return m;
  };
  FakePorts ports;
  ProbeEnv env;
  env.args = gpuEnv(2);
  env.ports = ports.waiter();
  std::ostringstream log;
  auto got = probeVLLMParallelPlans(r, address, "", {{2, 2, 1}, {2, 1, 2}}, probeInput(log), env);
  ASSERT_TRUE(got && *got) << log.str();
  EXPECT_EQ(**got, (parallelPlan{2, 2, 1}));
  // One request per plan is enough, as the list names the wanted model the first time.
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(stops, 2);
}

}  // namespace
}  // namespace korvanta::bench
