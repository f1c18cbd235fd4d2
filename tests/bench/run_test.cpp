/*
 * Drives bench::Run through a whole benchmark with the outside world replaced: a Script stands in
 * for the Runner's operations and records each call, quiet() supplies the probes for ports, host
 * and sleep, and fake HTTP servers answer at the addresses a run uses. A test scripts the metrics
 * its workload returns, then checks what Run made of them in three places: the returned result,
 * the text written to the log, and the calls the Script recorded. The Runner's callbacks point
 * back into their Script, so the Script has to stay in place until Run returns. The last tests
 * call the loopback address, GPU memory and hub connectivity helpers directly, with real sockets
 * or sample text.
 */
#include "bench/run.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "core/env.h"
#include "core/strings.h"
#include "support/env_guard.h"
#include "support/fake_openai.h"
#include "support/fake_service.h"

namespace korvanta::bench {
namespace {

// A scripted table: every operation records what it was asked.
struct Script {
  // Taken while lookups, workloads and stops are written. The tests read the records without it,
  // after Run has returned.
  std::mutex mu;
  std::vector<std::string> lookups;
  // One entry per attempted start, holding the arguments without the program name for the vLLM and
  // llama.cpp runs; startEnvs has the matching environment at the same index.
  std::vector<std::vector<std::string>> starts;
  std::vector<EnvList> startEnvs;
  std::vector<Input> workloads;
  std::vector<std::string> versions;
  int stops = 0;
  int pulls = 0;

  // Builds a Runner whose callbacks capture this Script by pointer, so the Script must neither
  // move nor die while the Runner is in use. The settings at the end of the struct are read when a
  // callback runs, not here, so a test may still change them after this call. Tests also replace
  // single callbacks on the returned Runner, and then the recording for that operation is up to
  // the replacement.
  Runner runner(std::function<core::Result<Metrics>(const Input&)> workload) {
    Runner r;
    r.LookPath = [this](const std::string& name) -> core::Result<std::string> {
      std::lock_guard g(mu);
      lookups.push_back(name);
      if (installed(name)) return "/opt/engines/" + name;
      return core::fail(
          core::errorf("exec: {}: executable file not found in $PATH", core::quote(name)));
    };
    r.DetectEngineVersion = [this](const std::string& name) {
      versions.push_back(name);
      return std::string("0.11.0");
    };
    // Arguments and environment are recorded before startError is looked at, so refused starts
    // count too; the memory retry test relies on that to see its three attempts.
    r.StartServer = [this](const std::vector<std::string>& args,
                           const EnvList& env) -> core::Result<StopFunc> {
      starts.push_back(args);
      startEnvs.push_back(env);
      if (startError) return core::fail(*startError);
      // The count goes up when Run calls the stop function, not when the server starts, so a test
      // can check that what was started was also stopped.
      return StopFunc([this] {
        std::lock_guard g(mu);
        ++stops;
        return core::Status{};
      });
    };
    r.PullModel = [this](const Input&) -> core::Result<std::vector<std::string>> {
      ++pulls;
      return std::vector<std::string>{"huggingface-cli", "download"};
    };
    r.RunWorkload = [this, workload](const std::string&, const Input& in) {
      {
        // The lock covers only the recording and is released before the workload runs, because a
        // workload may block, as the one that waits for its server to exit does.
        std::lock_guard g(mu);
        workloads.push_back(in);
      }
      return workload(in);
    };
    // With serverAddr empty the preferred address is handed back as if it were free. Setting
    // serverAddr plays a busy preferred port and sends the run to that address, normally the one a
    // fake server listens on.
    r.ResolveServerAddr = [this](const std::string& preferred) -> core::Result<std::string> {
      return serverAddr.empty() ? preferred : serverAddr;
    };
    return r;
  }

  std::function<bool(const std::string&)> installed = [](const std::string&) { return true; };
  // When set, each start is refused with this error and no stop function is returned.
  std::optional<core::Error> startError;
  std::string serverAddr;
};

// A level without failures: four repetitions and four successes. OfferedRequestRate and
// FailedRequests are left untouched, so a test that needs them sets them itself or checks that Run
// filled them in.
Metrics repeatedLevel(int concurrency, double tps) {
  Metrics m;
  m.Concurrency = concurrency;
  m.TokensPerSecond = tps;
  m.Repetitions = 4;
  m.SuccessfulRequests = 4;
  return m;
}

// Each test starts from this valid input and changes only what it is about. The source is "local"
// and no pull is requested, so hubs come into play only where a test asks for them.
Input baseInput() {
  Input in;
  in.Host.CPUCores = 2;  // levels 1, 2, 4
  in.Host.RAMGB = 16;
  in.Host.OS = "linux";
  in.Model.ID = "acme/tiny-chat";
  in.Model.Name = "Tiny Chat";
  in.Model.HFRepo = "acme/tiny-chat";
  in.Model.ParamsB = 1;
  in.Model.ContextLen = 4096;
  in.Quantization = "fp16";
  in.ModelSource = "local";
  in.ModelStorageDir = "/nonexistent/korvanta-models";
  return in;
}

// Options that keep a run fast and away from the real machine. Without a dial function each
// connection attempt succeeds; with one, the host and port decide and the timeout is dropped.
RunOptions quiet(std::function<bool(const std::string&, int)> dial = nullptr) {
  RunOptions o;
  o.dial = [dial](const std::string& host, int port, std::chrono::milliseconds) {
    return dial ? dial(host, port) : true;
  };
  // Waits return at once, so retries and pauses inside Run cost the test no time.
  o.sleep = [](const core::Context&, std::chrono::milliseconds) {};
  o.portFree = [](const std::string&) { return true; };
  // A machine without GPUs; every input here brings its own host record.
  o.scanHost = [] { return core::Result<hardware::Host>(hardware::Host{}); };
  return o;
}

std::string addrOf(testing::FakeOpenAI& fake) {
  std::string root = fake.root();
  return root.substr(std::string("http://").size());
}

TEST(Run, ExistingEndpointIsMeasuredAsIsWithoutProvisioning) {
  testing::FakeOpenAI fake;
  Script s;
  std::ostringstream log;
  Input in = baseInput();
  in.Endpoint = fake.url();
  // A pull and a hub source are requested on purpose: the endpoint has to win over both, which the
  // zero pulls below confirm.
  in.PullModel = true;
  in.ModelSource = "huggingface";
  in.LogWriter = &log;
  // Kept to show that Run leaves the caller's input alone and puts its findings in the returned
  // value only.
  const Input before = in;

  auto res = bench::Run(s.runner([](const Input& i) {
    return repeatedLevel(i.Metrics.Concurrency, 10.0 * i.Metrics.Concurrency);
  }),
                        in, quiet());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(s.pulls, 0);
  EXPECT_TRUE(s.starts.empty());
  // Looking up other programs is allowed here; only the engine must not be searched for, as the
  // endpoint already provides it.
  for (const auto& name : s.lookups) EXPECT_NE(name, "vllm");
  EXPECT_EQ(res->MeasurementProvenance, "remote_endpoint_unverified");
  ASSERT_EQ(res->BenchmarkResults.size(), 3u);  // levels 1, 2, 4 without a search
  for (const auto& t : res->BenchmarkResults) EXPECT_EQ(t.Profile, "Existing Endpoint");
  EXPECT_EQ(res->Benchmark.Concurrency, 4);
  EXPECT_NE(log.str().find("[2/4] Profile 1/1: Existing Endpoint\n"), std::string::npos);
  // Throughput is 10 times the concurrency, so level 4 wins with 40.00.
  EXPECT_NE(log.str().find("[4/4] Complete: 40.00 tokens/s at concurrency 4\n"), std::string::npos);
  EXPECT_EQ(in.Endpoint, before.Endpoint);
  EXPECT_TRUE(in.BenchmarkResults.empty());
}

// A winner whose trial lost requests says how many where it is announced.
TEST(Run, CompleteLineNamesTheWinnersFailedRequests) {
  testing::FakeOpenAI fake;
  Script s;
  std::ostringstream log;
  Input in = baseInput();
  in.Endpoint = fake.url();
  in.LogWriter = &log;
  auto res = bench::Run(s.runner([](const Input& i) {
    Metrics m = repeatedLevel(i.Metrics.Concurrency, 10.0 * i.Metrics.Concurrency);
    // The 16 requests in the announced line are these 11 repetitions plus the 5 failures.
    // SuccessfulRequests keeps its 4 from repeatedLevel, which would have given 9.
    m.Repetitions = 11;
    m.FailedRequests = 5;
    return m;
  }),
                        in, quiet());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_NE(
      log.str().find("[4/4] Complete: 40.00 tokens/s at concurrency 4 (5 of 16 requests failed)\n"),
      std::string::npos)
      << log.str();
}

// Case is folded and a blank name falls back to "natural", while an unknown name ends the run with
// an error. The accepted cases look at the input that reached the workload, so they show the
// normalised name is really passed on.
TEST(Run, WorkloadProfileNamesAreNormalisedOrRefused) {
  struct Case {
    std::string given;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"Shared-Prefix", "shared-prefix"},
      {"  ", "natural"},
      {"MULTI-TURN", "multi-turn"},
      {"bursty", ""},
  };
  testing::FakeOpenAI fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    Script s;
    Input in = baseInput();
    in.Endpoint = fake.url();
    in.QuickTest = true;
    in.WorkloadProfile = c.given;
    auto res = bench::Run(s.runner([](const Input&) { return repeatedLevel(1, 5); }), in, quiet());
    if (c.want.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), "unsupported workload profile \"bursty\"");
      continue;
    }
    ASSERT_TRUE(res) << res.error().message();
    // A quick test makes a single workload call, so the entry at index 0 is the measured one.
    ASSERT_EQ(s.workloads.size(), 1u);
    EXPECT_EQ(s.workloads[0].WorkloadProfile, c.want);
  }
}

// The requested engine is looked up first and is missing. As Q4_K_M is a GGUF quantization, the
// run moves to the installed ollama instead of failing, and the version query shows which engine
// it settled on.
TEST(Run, GGUFQuantizationWithoutVLLMSwitchesToAnInstalledOllama) {
  Script s;
  s.installed = [](const std::string& name) { return name == "ollama"; };
  Input in = baseInput();
  in.EngineName = "vllm";
  in.Quantization = "Q4_K_M";
  Runner r = s.runner([](const Input&) { return repeatedLevel(1, 1); });
  // Stop at the first profile: by then the engine is settled.
  r.DetectEngineVersion = [&](const std::string& name) {
    s.versions.push_back(name);
    in.Ctx.cancel();
    return std::string();
  };
  in.Ctx = core::Context::withCancel(core::Context::background());
  auto res = bench::Run(r, in, quiet());
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::is(res.error(), core::Canceled()));
  EXPECT_EQ(s.versions, std::vector<std::string>{"ollama"});
  EXPECT_EQ(s.lookups.front(), "vllm");
}

// Ollama keeps its models in the run's storage folder: the service this run
// starts for the download is told so in its own environment, and the
// program's environment, shared with benchmarks on other threads, is left
// alone.
TEST(Run, OllamaModelsFolderGoesToTheStartedServiceOnly) {
  testing::EnvGuard env("OLLAMA_MODELS", std::nullopt);
  Script s;
  Input in = baseInput();
  in.EngineName = "ollama";
  in.PullModel = true;
  Runner r = s.runner([](const Input&) { return repeatedLevel(1, 1); });
  // Stop once the download is done: what follows talks to a real Ollama.
  r.DetectEngineVersion = [&](const std::string&) {
    in.Ctx.cancel();
    return std::string();
  };
  in.Ctx = core::Context::withCancel(core::Context::background());
  // Port 11434 is Ollama's default. Refusing just that port says no service is running yet, so the
  // run has to start its own for the download.
  auto res = bench::Run(r, in, quiet([](const std::string&, int port) { return port != 11434; }));
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::is(res.error(), core::Canceled()));
  EXPECT_EQ(s.pulls, 1);
  // The one start is the service for the download; cancelling at the version query keeps the run
  // from going on to a benchmark server.
  ASSERT_EQ(s.starts, (std::vector<std::vector<std::string>>{{"ollama-serve"}}));
  // The folder is ModelStorageDir with "/ollama" appended, and it is the only variable passed
  // along.
  EXPECT_EQ(s.startEnvs,
            (std::vector<EnvList>{{"OLLAMA_MODELS=/nonexistent/korvanta-models/ollama"}}));
  EXPECT_EQ(s.stops, 1);  // the service started for the download
  EXPECT_EQ(core::lookupEnv("OLLAMA_MODELS"), std::nullopt);
}

TEST(Run, MemoryRejectedStartIsRetriedWithLowerFractionsThreeTimesAtMost) {
  testing::FakeOpenAI fake;
  Script s;
  s.serverAddr = addrOf(fake);
  // The refusal is consistent with its numbers: 0.90 of 80 GiB is 72 GiB, more than the 70 GiB
  // free. Run reads the device and both sizes out of this text, as the log line checked below
  // repeats them.
  s.startError = core::Error(
      "ValueError: Free memory on device cuda:0 (70.0/80.0 GiB) on startup is less than desired "
      "GPU memory utilization (0.90, 72.0 GiB).");
  std::ostringstream log;
  Input in = baseInput();
  // The host has to be complete before scanHost below copies it. That copy replaces the GPU-less
  // host from quiet(), so the scan and the input agree on one 80 GiB card.
  in.Host.GPUCount = in.Host.PhysicalGPUCount = 1;
  in.Host.GPUModel = "NVIDIA A100-SXM4-80GB";
  in.Host.VRAMGBPerGPU = in.Host.TotalVRAMGB = 80;
  in.QuickTest = true;
  in.LogWriter = &log;
  RunOptions o = quiet();
  o.scanHost = [host = in.Host] { return core::Result<hardware::Host>(host); };
  auto res = bench::Run(s.runner([](const Input&) { return repeatedLevel(1, 1); }), in, o);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "all sweeping configurations failed");
  ASSERT_EQ(s.starts.size(), 3u) << log.str();
  std::vector<std::string> fractions;
  for (const auto& args : s.starts) {
    auto it = std::find(args.begin(), args.end(), "--gpu-memory-utilization");
    ASSERT_NE(it, args.end());
    // The value is the argument after the flag; the assertion above stops the test before the end
    // iterator could be read.
    fractions.push_back(*(it + 1));
  }
  // On 80 GiB these fractions ask for 72, 67.2 and 63.2 GiB. The last two would fit into the 70
  // GiB free, but the scripted error comes back regardless, so the sequence ends at the limit on
  // attempts and not at a successful start.
  EXPECT_EQ(fractions, (std::vector<std::string>{"0.90", "0.84", "0.79"}));
  EXPECT_NE(log.str().find("[SYSTEM] vLLM startup rejected GPU utilization 0.90 on cuda:0 "
                           "(70.00/80.00 GiB free); retrying this profile with 0.84.\n"),
            std::string::npos);
  EXPECT_NE(log.str().find("[SYSTEM] Memory limit reached; trying the next profile"),
            std::string::npos);
}

TEST(Run, QuickTestRunsOneProfileAtConcurrencyOneWithoutValidation) {
  testing::FakeOpenAI fake;
  Script s;
  s.serverAddr = addrOf(fake);
  std::ostringstream log;
  Input in = baseInput();
  in.QuickTest = true;
  // Requests the search as well, to show that a quick test overrides it: one start, one workload
  // call and no validated winner.
  in.AdaptiveConcurrency = true;
  in.LogWriter = &log;
  auto res = bench::Run(
      s.runner([](const Input& i) { return repeatedLevel(i.Metrics.Concurrency, 12.5); }), in,
      quiet());
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(s.starts.size(), 1u);
  EXPECT_EQ(s.starts[0].front(), "serve");
  // The managed server is stopped once, so a successful run leaves none behind.
  EXPECT_EQ(s.stops, 1);
  ASSERT_EQ(s.workloads.size(), 1u);
  EXPECT_EQ(s.workloads[0].Metrics.Concurrency, 1);
  ASSERT_EQ(res->BenchmarkResults.size(), 1u);
  EXPECT_EQ(res->BenchmarkResults[0].Profile, "Default Settings (Quick Test Mode)");
  EXPECT_TRUE(res->BenchmarkResults[0].Selected);
  EXPECT_TRUE(res->Benchmark.QuickTest);
  EXPECT_FALSE(res->Benchmark.WinnerValidated);
  EXPECT_EQ(log.str().find("[3/4]"), std::string::npos);
  // The preferred port was taken, so the chosen one is announced.
  EXPECT_NE(log.str().find("[SYSTEM] 127.0.0.1:8000 is already in use; using " + s.serverAddr +
                           " for the managed benchmark server."),
            std::string::npos);
}

// A managed run measures only while its own server process lives: a server
// that is gone (or a port someone else holds) gives no result.
TEST(Run, ServerThatIsNotOursIsNeverMeasured) {
  enum class When { AtStart, MidTrial, PortTaken };
  struct Case {
    std::string name;
    When when;
    std::string log;
    size_t workloads;
  } cases[] = {
      {"exits while starting", When::AtStart,
       "[!] Failed to start vLLM server: inference server startup failed: server exited (exit "
       "status 3); skipping profile\n",
       0},
      {"exits during a trial", When::MidTrial,
       "[!] inference server exited during the workload (exit status 3); skipping profile\n", 1},
      {"port held by another process", When::PortTaken, "is in use by another process", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake answers on the port either way, as a foreign server would.
    testing::FakeOpenAI fake;
    Script s;
    s.serverAddr = addrOf(fake);
    // Stands for the life of the server process: cancelling it tells Run, through WatchServer,
    // that the process has exited. Each case gets a fresh one, as a cancelled context would end
    // the next case at once.
    auto ended = core::Context::withCancel(core::Context::background());
    const core::Status exit = core::fail(core::Error("exit status 3"));
    Runner r = s.runner([&](const Input& in) -> core::Result<Metrics> {
      if (c.when == When::MidTrial) {
        ended.cancel();
        // Blocks until the context Run handed to this trial is cancelled. Only ended was
        // cancelled, so Run must link the two; without that link the test would hang here.
        in.Ctx.wait();  // the trial sees its server go
        // The trial itself reports a plain cancellation. The log must still name the server's exit
        // status, so Run has to tell a lost server from a cancelled run.
        return core::fail(in.Ctx.err().value());
      }
      return repeatedLevel(in.Metrics.Concurrency, 12.5);
    });
    // Copied before the member is overwritten, so the wrapper can still call the Script's version
    // and the start is recorded.
    auto start = r.StartServer;
    r.StartServer = [&, start](const std::vector<std::string>& args, const EnvList& env) {
      auto stop = start(args, env);
      // The start call itself succeeds and the exit shows only through the watch, as with a
      // process that launches and then dies while loading.
      if (c.when == When::AtStart) ended.cancel();
      return stop;
    };
    r.WatchServer = [&]() -> std::optional<serverExitWatch> {
      return serverExitWatch{ended, [&] { return exit; }};
    };
    RunOptions o = quiet();
    // The port cannot be bound while dialling it still succeeds, which is what marks a live
    // foreign server. In the lingering-connections test below the dial fails as well, and the run
    // moves to another port instead.
    if (c.when == When::PortTaken) o.portFree = [](const std::string&) { return false; };
    std::ostringstream log;
    Input in = baseInput();
    in.QuickTest = true;
    in.LogWriter = &log;
    auto res = bench::Run(r, in, o);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "all sweeping configurations failed");
    EXPECT_NE(log.str().find(c.log), std::string::npos) << log.str();
    EXPECT_EQ(s.workloads.size(), c.workloads);
    // With the port taken no start may even be attempted; the other two cases do reach
    // StartServer.
    EXPECT_EQ(s.starts.empty(), c.when == When::PortTaken);
  }
}

// A stopped server's port may be held for a minute by its lingering
// connections, where an engine that binds strictly cannot start: each start
// that finds its port so held moves to a free one, the validation restart of
// the winner included, and none of it is taken for another program's server.
TEST(Run, PortHeldByTheStoppedServersConnectionsMovesTheNextStart) {
  testing::FakeOpenAI first, second, third;
  // Maps each preferred address to the one given out for it: port 8000 leads to the first fake,
  // the first to the second, the second to the third. An address outside this chain makes at()
  // throw, so an unexpected move cannot pass unnoticed.
  const std::map<std::string, std::string> next = {{"127.0.0.1:8000", addrOf(first)},
                                                   {addrOf(first), addrOf(second)},
                                                   {addrOf(second), addrOf(third)}};
  Script s;
  std::set<std::string> lingering;  // addresses of stopped servers
  std::string current;
  Runner r = s.runner([](const Input& i) { return repeatedLevel(i.Metrics.Concurrency, 10); });
  r.ResolveServerAddr = [&](const std::string& preferred) -> core::Result<std::string> {
    return next.at(preferred);
  };
  auto start = r.StartServer;
  r.StartServer = [&, start](const std::vector<std::string>& args, const EnvList& env) {
    // The address is rebuilt from the arguments, so it is the port the server was really told to
    // use and not the one the resolver gave out.
    auto port = std::find(args.begin(), args.end(), "--port");
    current = "127.0.0.1:" + *(port + 1);
    auto stop = start(args, env);
    if (!stop) return stop;
    // The address is copied into the stop function, because current is overwritten by the next
    // start and a late stop would otherwise mark the wrong port. The inner stop still runs, so the
    // Script counts it.
    return core::Result<StopFunc>(StopFunc([&, at = current, inner = *stop] {
      lingering.insert(at);
      return inner();
    }));
  };
  RunOptions o = quiet([&](const std::string& host, int port) {
    // Nothing listens where a stopped server was.
    return !lingering.contains(host + ":" + std::to_string(port));
  });
  // Together with the dial function above this describes a port in the lingering state: it cannot
  // be bound, yet nothing answers there.
  o.portFree = [&](const std::string& address) { return !lingering.contains(address); };
  std::ostringstream log;
  Input in = baseInput();
  in.EngineName = "llama.cpp";
  in.Quantization = "Q4_K_M";
  in.AdaptiveConcurrency = true;
  // A ceiling of two keeps the search small; the starts are still one for each of the two profiles
  // and one for the validation restart.
  in.MaxConcurrency = 2;
  in.LogWriter = &log;

  auto res = bench::Run(r, in, o);
  ASSERT_TRUE(res) << res.error().message() << "\n" << log.str();
  EXPECT_TRUE(res->Benchmark.WinnerValidated);
  EXPECT_EQ(log.str().find("another process"), std::string::npos) << log.str();
  ASSERT_EQ(s.starts.size(), 3u) << log.str();
  std::vector<std::string> ports;
  for (const auto& args : s.starts) {
    ports.push_back(*(std::find(args.begin(), args.end(), "--port") + 1));
  }
  auto portOf = [](const std::string& addr) { return addr.substr(addr.rfind(':') + 1); };
  EXPECT_EQ(ports, (std::vector<std::string>{portOf(addrOf(first)), portOf(addrOf(second)),
                                             portOf(addrOf(third))}));
  // The validation restart is the winning profile's command at the new port.
  std::vector<std::string> restarted = s.starts[0];
  *(std::find(restarted.begin(), restarted.end(), "--port") + 1) = portOf(addrOf(third));
  EXPECT_EQ(s.starts[2], restarted);
  // StartServer receives arguments only, while the reported command begins with the program, so
  // the name is put in front before comparing.
  std::vector<std::string> command = {"llama-server"};
  command.insert(command.end(), restarted.begin(), restarted.end());
  EXPECT_EQ(res->Engine.StartCommand, command);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {addrOf(first), addrOf(second)}, {addrOf(second), addrOf(third)}}) {
    EXPECT_NE(log.str().find("[SYSTEM] " + from +
                             " is still held by connections of the stopped server; using " + to +
                             " for the managed benchmark server.\n"),
              std::string::npos)
        << log.str();
  }
}

// Builds of llama-server before the on|off|auto form refuse "--flash-attn on";
// the installed build's help decides, once per run.
TEST(Run, LlamaCppFlashAttnFollowsTheInstalledBuild) {
  struct Case {
    std::string name;
    std::string help;
    std::vector<std::string> want;  // the flash-attention arguments started
  } cases[] = {
      {"older build: a switch",
       "-fa,   --flash-attn                     enable Flash Attention (default: disabled)\n",
       {"-fa"}},
      {"newer build: a value",
       "-fa,   --flash-attn [on|off|auto]       set Flash Attention use ('on', 'off', or 'auto', "
       "default: 'auto')\n",
       {"--flash-attn", "on"}},
      {"help unreadable", "", {"--flash-attn", "on"}},
  };
  testing::FakeOpenAI fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.serverAddr = addrOf(fake);
    Runner r = s.runner([](const Input& i) { return repeatedLevel(i.Metrics.Concurrency, 10); });
    std::vector<std::string> asked;
    // Records which program was asked for its help and returns the case's text. The single entry
    // expected below proves that the answer is reused for the three starts.
    r.EngineHelp = [&](const std::string& exe) {
      asked.push_back(exe);
      return c.help;
    };
    Input in = baseInput();
    in.EngineName = "llama.cpp";
    in.Quantization = "Q4_K_M";
    in.AdaptiveConcurrency = true;
    in.MaxConcurrency = 1;
    auto res = bench::Run(r, in, quiet());
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(asked, std::vector<std::string>{"llama-server"});
    ASSERT_EQ(s.starts.size(), 3u);  // two profiles and the validation restart
    // Each start is checked, the validation restart included, so the chosen form must carry over
    // to the rebuilt command.
    for (const auto& args : s.starts) {
      std::vector<std::string> flash;
      for (size_t i = 0; i < args.size(); ++i) {
        // The switch is taken alone, whereas the long flag also brings the argument after it. An
        // older build given "--flash-attn on" would therefore show up as two entries instead of
        // the wanted "-fa".
        if (args[i] == "-fa" || args[i] == "--flash-attn") flash.push_back(args[i]);
        if (args[i] == "--flash-attn" && i + 1 < args.size()) flash.push_back(args[i + 1]);
      }
      EXPECT_EQ(flash, c.want);
    }
    std::vector<std::string> command = {"llama-server"};
    command.insert(command.end(), s.starts[2].begin(), s.starts[2].end());
    EXPECT_EQ(res->Engine.StartCommand, command);
  }
}

// The search favours concurrency 4 with 400 tokens/s, but its validation loses a request, so the
// run validates the next lower measured level, 2, and reports that one.
TEST(Run, ValidationWithFailedRequestsFallsBackToALowerMeasuredConcurrency) {
  testing::FakeOpenAI fake;
  Script s;
  std::ostringstream log;
  Input in = baseInput();
  in.Endpoint = fake.url();
  in.AdaptiveConcurrency = true;
  in.LogWriter = &log;
  auto res = bench::Run(s.runner([](const Input& i) {
    Metrics m = repeatedLevel(i.Metrics.Concurrency, 100.0 * i.Metrics.Concurrency);
    // Fails only outside search mode: the same level looks clean while searching and breaks when
    // validated. Three successes and one failure give the "1 of 4" in the error.
    if (!i.SearchMode && i.Metrics.Concurrency == 4) {
      m.SuccessfulRequests = 3;
      m.FailedRequests = 1;
    }
    return m;
  }),
                        in, quiet());
  ASSERT_TRUE(res) << res.error().message();
  std::vector<std::pair<std::string, int>> validation;
  for (const auto& t : res->BenchmarkResults) {
    if (t.Phase == "validation") validation.emplace_back(t.Error, t.Benchmark.Concurrency);
  }
  ASSERT_EQ(validation.size(), 2u);
  EXPECT_EQ(validation[0], std::make_pair(std::string("1 of 4 validation requests failed"), 4));
  // An empty error marks the second validation as passed, which is what allows WinnerValidated
  // below.
  EXPECT_EQ(validation[1], std::make_pair(std::string(), 2));
  EXPECT_EQ(res->Benchmark.Concurrency, 2);
  EXPECT_TRUE(res->Benchmark.WinnerValidated);
  EXPECT_NE(log.str().find("[!] Validation failed at concurrency 4: 1 of 4 validation requests "
                           "failed; retrying a lower measured concurrency\n"),
            std::string::npos);
  // The trial that won the search is marked, not the validation runs.
  int selected = 0;
  for (const auto& t : res->BenchmarkResults) {
    if (t.Selected) {
      ++selected;
      EXPECT_NE(t.Phase, "validation");
      EXPECT_EQ(t.Benchmark.Concurrency, 4);
    }
  }
  EXPECT_GE(selected, 1);
}

// An endpoint whose throughput grows with every stream it is given, as a big
// server does when loaded from a small machine (this host: two cores).
TEST(Run, CeilingAndFixedLevelsAgainstAServerThatScales) {
  struct Case {
    std::string name;
    // Zero sets no limit of its own, so the ceiling follows from the host: two cores give 1, 2 and
    // 4.
    int maxConcurrency;
    // Levels given by the user. When not empty they replace the search: exactly these are measured
    // in the "coarse" phase, with no binary phase and no remark about rising throughput.
    std::vector<int> fixed;
    bool quick;
    std::vector<int> wantCoarse;
    bool wantBinary;
    // Concurrencies expected in the validation phase; empty means that no validation runs and the
    // winner stays unvalidated.
    std::vector<int> wantValidation;
    int want;
    bool wantRisingLine;
  };
  // The throughput scripted below never levels off, so the highest level measured wins in each
  // case. The second case shows a set maximum going beyond what two cores would allow, with levels
  // doubling up to 256. The last shows that a quick test keeps the user's levels instead of
  // running only concurrency 1, but still skips validation.
  const Case cases[] = {
      {"the host's ceiling", 0, {}, false, {1, 2, 4}, true, {4}, 4, true},
      {"--max-concurrency 256",
       256,
       {},
       false,
       {1, 2, 4, 8, 16, 32, 64, 128, 256},
       true,
       {256},
       256,
       true},
      {"--concurrency 1,64,256", 0, {1, 64, 256}, false, {1, 64, 256}, false, {256}, 256, false},
      {"--concurrency in a quick test", 0, {1, 64}, true, {1, 64}, false, {}, 64, false},
  };
  testing::FakeOpenAI fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    std::ostringstream log;
    Input in = baseInput();
    in.Endpoint = fake.url();
    in.AdaptiveConcurrency = true;
    in.QuickTest = c.quick;
    in.MaxConcurrency = c.maxConcurrency;
    in.FixedConcurrencies = c.fixed;
    in.LogWriter = &log;
    auto res = bench::Run(s.runner([](const Input& i) {
      return repeatedLevel(i.Metrics.Concurrency, 10.0 * i.Metrics.Concurrency);
    }),
                          in, quiet());
    ASSERT_TRUE(res) << res.error().message();
    std::vector<int> coarse, validation;
    bool binary = false;
    for (const auto& t : res->BenchmarkResults) {
      if (t.Phase == "coarse") coarse.push_back(t.Benchmark.Concurrency);
      if (t.Phase == "validation") validation.push_back(t.Benchmark.Concurrency);
      if (t.Phase == "binary") binary = true;
    }
    EXPECT_EQ(coarse, c.wantCoarse);
    EXPECT_EQ(binary, c.wantBinary);
    EXPECT_EQ(validation, c.wantValidation);
    EXPECT_EQ(res->Benchmark.Concurrency, c.want);
    EXPECT_EQ(res->Benchmark.WinnerValidated, !c.wantValidation.empty());
    // Compares presence with expectation, so the line must be missing for fixed levels just as it
    // must appear when a ceiling ended the search.
    EXPECT_EQ(log.str().find("[SYSTEM] Throughput was still rising at the concurrency ceiling") !=
                  std::string::npos,
              c.wantRisingLine)
        << log.str();
  }
}

TEST(Run, RequestRatesReplaceTheSearchWithOneTrialPerRate) {
  testing::FakeOpenAI fake;
  Script s;
  std::ostringstream log;
  Input in = baseInput();
  in.Endpoint = fake.url();
  in.AdaptiveConcurrency = true;
  // Unsorted and with 2 given twice, to show that the rates are run in ascending order and a
  // repeated one only once.
  in.RequestRates = {8, 2, 4, 2};
  in.MaxTTFTP95MS = 1000;
  in.LogWriter = &log;
  // Throughput follows the rate; the highest rate misses the TTFT limit.
  auto res = bench::Run(s.runner([](const Input& i) {
    const double rate = i.Metrics.OfferedRequestRate;
    // Rate 8 would win on throughput with 80 tokens/s, but its TTFT of 5000 ms is over the limit
    // of 1000. That leaves rate 4 with 40 as the winner. A rate of zero is the warm-up.
    Metrics m = repeatedLevel(3, rate > 0 ? 10 * rate : 1);
    m.TimeToFirstTokenP95MS = rate >= 8 ? 5000 : 100;
    return core::Result<Metrics>(m);
  }),
                        in, quiet());
  ASSERT_TRUE(res) << res.error().message();

  // The warm-up is a closed-loop run at concurrency 1; then each rate once, ascending.
  std::vector<double> asked;
  for (const auto& w : s.workloads) asked.push_back(w.Metrics.OfferedRequestRate);
  EXPECT_EQ(asked, (std::vector<double>{0, 2, 4, 8}));
  EXPECT_EQ(s.workloads.front().Metrics.Concurrency, 1);

  std::vector<double> trials;
  std::vector<double> selected;
  for (const auto& t : res->BenchmarkResults) {
    EXPECT_EQ(t.Phase, "rate");
    // The workload never sets the offered rate in its metrics, so the value found here was filled
    // in by Run.
    trials.push_back(t.Benchmark.OfferedRequestRate);
    if (t.Selected) selected.push_back(t.Benchmark.OfferedRequestRate);
  }
  EXPECT_EQ(trials, (std::vector<double>{2, 4, 8}));
  EXPECT_EQ(selected, std::vector<double>{4});
  EXPECT_EQ(res->Benchmark.OfferedRequestRate, 4);
  EXPECT_FALSE(res->Benchmark.WinnerValidated);
  EXPECT_NE(log.str().find("[4/4] Complete: 40.00 tokens/s at 4 requests/s offered"),
            std::string::npos)
      << log.str();
}

TEST(Run, HubReachabilityDecidesTheSource) {
  struct Case {
    std::string name;
    bool hf, ms;
    std::string wantSource;  // empty: the run fails
  };
  // Hugging Face is preferred whenever it answers; ModelScope is used only when it does not, and
  // with neither the run ends before a pull.
  const std::vector<Case> cases = {
      {"hub reachable", true, true, "huggingface"},
      {"fallback to ModelScope", false, true, "modelscope"},
      {"neither", false, false, ""},
  };
  testing::FakeOpenAI fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    std::string pulledFrom;
    Runner r = s.runner([](const Input&) { return repeatedLevel(1, 3); });
    r.Settings.huggingFaceEndpoint = "https://hf.test";
    r.Settings.modelScopeEndpoint = "https://ms.test";
    // Notes the source as the pull receives it, which is where a fallback has to have taken
    // effect; the caller's input still says "huggingface".
    r.PullModel = [&](const Input& in) -> core::Result<std::vector<std::string>> {
      pulledFrom = in.ModelSource;
      return std::vector<std::string>{"pull"};
    };
    std::ostringstream log;
    Input in = baseInput();
    in.ModelSource = "huggingface";
    in.PullModel = true;
    s.serverAddr = addrOf(fake);
    in.QuickTest = true;
    in.LogWriter = &log;
    auto res = bench::Run(r, in, quiet([&](const std::string& host, int port) {
                            // The endpoints carry no port, so 443 follows from https. The check
                            // covers each dial of the run, and one to another port would fail the
                            // test.
                            EXPECT_EQ(port, 443);
                            return host == "hf.test" ? c.hf : c.ms;
                          }));
    if (c.wantSource.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(),
                "both HuggingFace Hub and ModelScope Hub are inaccessible. Please check your "
                "network connection");
      continue;
    }
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(pulledFrom, c.wantSource);
    // The fallback line has to appear exactly when Hugging Face was unreachable.
    EXPECT_EQ(log.str().find("Falling back to ModelScope") != std::string::npos, !c.hf);
  }
}

TEST(Run, MissingEngineIsAnEnvironmentErrorWithItsFix) {
  Script s;
  // Nothing is found on the path, so the run cannot switch to another engine and must name the one
  // requested.
  s.installed = [](const std::string&) { return false; };
  Input in = baseInput();
  in.EngineName = "sglang";
  auto res = bench::Run(s.runner([](const Input&) { return repeatedLevel(1, 1); }), in, quiet());
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find(
                "- sglang: not found on PATH\n  Korvanta needs a local sglang engine for this "
                "command.\n  Fix: install sglang, or start your own server and rerun with "
                "--endpoint http://host:port/v1."),
            std::string::npos)
      << res.error().message();
}

TEST(LoopbackAddress, BusyPreferredPortYieldsAnotherFreePort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one on bind; getsockname then reads back which
  // one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto got = findAvailableLoopbackAddr(busy);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(*got, busy);
  EXPECT_TRUE(got->starts_with("127.0.0.1:"));
  ::close(fd);
  // Nothing ever connected to this socket, so closing it leaves no lingering connection and the
  // preferred address itself is returned.
  EXPECT_EQ(findAvailableLoopbackAddr(busy).value(), busy);

  // Connections lingering after another program's server: the engine could
  // not bind there, so the run moves.
  const std::string lingering = "127.0.0.1:" + std::to_string(testing::lingeringPort());
  auto moved = findAvailableLoopbackAddr(lingering);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_NE(*moved, lingering);
  EXPECT_TRUE(portFreeForEngine(*moved));
}

TEST(LoopbackAddress, RefusesAddressesThatAreNotLoopback) {
  struct Case {
    std::string addr, want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1",
       "invalid preferred address \"127.0.0.1\": address 127.0.0.1: missing port in "
       "address"},
      {"0.0.0.0:8000", "managed server host \"0.0.0.0\" is not loopback"},
      {"example.com:8000", "managed server host \"example.com\" is not loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = findAvailableLoopbackAddr(c.addr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(GPUMemoryProbe, PicksTheFullestVisibleGPU) {
  // The columns are index, UUID, free and total memory in MiB. The last row does not parse and has
  // to be skipped without failing the rest.
  const std::string csv =
      "0, GPU-aaa, 1024, 81920\n"
      "1, GPU-bbb, 40960, 81920\n"
      "2, GPU-ccc, 61440, 81920\n"
      "garbage line\n";
  auto all = parseNVIDIAMemoryRows(csv, std::nullopt);
  ASSERT_TRUE(all);
  // Fullest means least free memory: 1024 MiB is 1 GiB, against 40 and 60 on the other two. The
  // total of 81920 MiB is 80 GiB.
  EXPECT_EQ(all->Device, "cuda:0");
  EXPECT_DOUBLE_EQ(all->FreeGiB, 1);
  EXPECT_DOUBLE_EQ(all->TotalGiB, 80);

  EXPECT_EQ(parseNVIDIAMemoryRows(csv, "1").value().Device, "cuda:1");
  // The list may mix UUIDs and indexes, with blanks around them. Of the two visible cards GPU 1
  // has 40 GiB free and GPU-ccc 60, so GPU 1 is chosen.
  EXPECT_EQ(parseNVIDIAMemoryRows(csv, " GPU-ccc , 1").value().Device, "cuda:1");
  // The device name uses the row's own index, even when that card is the only visible one.
  EXPECT_EQ(parseNVIDIAMemoryRows(csv, "GPU-ccc").value().Device, "cuda:2");
  // A list that matches no row gives an error and does not fall back to the full set.
  auto none = parseNVIDIAMemoryRows(csv, "7");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nvidia-smi returned no visible GPU memory rows");
}

TEST(HubConnectivity, DialsTheGivenAddress) {
  testing::FakeService up;
  EXPECT_TRUE(checkHubConnectivity("127.0.0.1", up.port()));
  const std::string closed = testing::closedPortURL();
  // Takes the digits after the last colon; stoi stops at the first character that is not a digit,
  // so a trailing path would do no harm.
  const int port = std::stoi(closed.substr(closed.rfind(':') + 1));
  EXPECT_FALSE(checkHubConnectivity("127.0.0.1", port));
}

}  // namespace
}  // namespace korvanta::bench
