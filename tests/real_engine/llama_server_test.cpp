// The built program against a real llama.cpp server: what the fake engine and
// the loopback fakes of the other tests stand in for. The model is a 9 MB one
// with random weights, so budgets stay small; its answers are nonsense, its
// protocol, counters and process behaviour are the real ones.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "core/env.h"
#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"
#include "domain/served_models.h"
#include "result/result.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string binary() { return core::getEnv("KORVANTA_TEST_BINARY_DIR") + "/src/korvanta"; }

// The real server and its model: KORVANTA_TEST_LLAMA_SERVER, else build b4748
// beside the repository; the model is tiny-llama.gguf in the server's folder.
struct RealLlama {
  std::string server, model;
  std::string missing;  // why the tests cannot run; "" when they can
};

const RealLlama& realLlama() {
  static const RealLlama found = [] {
    RealLlama r;
    r.server = core::getEnv("KORVANTA_TEST_LLAMA_SERVER");
    if (r.server.empty()) {
      r.server =
          std::string(KORVANTA_SOURCE_DIR) + "/../shared/engines/llama.cpp-b4748/llama-server";
    }
    r.model = (fs::path(r.server).parent_path() / "tiny-llama.gguf").string();
    if (::access(r.server.c_str(), X_OK) != 0) {
      r.missing = "no real llama-server at " + r.server +
                  "; set KORVANTA_TEST_LLAMA_SERVER to one with tiny-llama.gguf beside it";
    } else if (!core::isFile(r.model)) {
      r.missing = "no tiny-llama.gguf beside " + r.server;
    }
    return r;
  }();
  return found;
}

// A private home, the real llama-server alone in a folder ahead of the system
// tools on PATH, the model under the name the quantization choice finds, and
// every outside service on a loopback stand-in.
// llama.cpp's OpenMP threads spin while they wait for each other; on a machine
// busy with other work (scripts/test builds beside these tests) a spinning
// thread preempted mid-step holds up every token, and a run takes four times
// as long. The engine inherits this from the program.
const std::pair<std::string, std::string> kPassiveThreads = {"OMP_WAIT_POLICY", "PASSIVE"};

struct RealSandbox {
  TempDir home;
  TempDir bin;
  TempDir models;
  testing::FakeService hub;

  RealSandbox() {
    fs::create_symlink(realLlama().server, bin.join("llama-server"));
    fs::copy_file(realLlama().model, models.join("tiny-Q4_K_M.gguf"));
  }

  core::CommandOutput run(std::vector<std::string> args) {
    core::Command cmd;
    cmd.program = binary();
    cmd.args = std::move(args);
    cmd.envOverrides = {{"HOME", home.path()},
                        {"KORVANTA_HOME", home.join("app")},
                        {"PATH", bin.path() + ":/usr/local/bin:/usr/bin:/bin"},
                        {"HF_ENDPOINT", hub.url()},
                        {"MODELSCOPE_ENDPOINT", hub.url()},
                        {"KORVANTA_SERVER", hub.url()},
                        {"OPENROUTER_MODELS_URL", hub.url()},
                        kPassiveThreads};
    cmd.envUnset = {"CUDA_VISIBLE_DEVICES", "VIRTUAL_ENV", "KORVANTA_API_KEY"};
    return core::run(core::Context::background(), cmd);
  }

  core::CommandOutput managedBench(std::vector<std::string> extra) {
    std::vector<std::string> args = {"bench",
                                     "--model",
                                     "qwen-qwen3-0.6b",
                                     "--engine-type",
                                     "llama.cpp",
                                     "--quantization",
                                     "Q4_K_M",
                                     "--local-model",
                                     models.path(),
                                     "--pull-model=false",
                                     "--korvanta-submit=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(std::move(args));
  }

  // Processes serving this sandbox's model: what a run left running.
  std::vector<pid_t> serversLeft() const {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find(models.path()) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
  }
};

// Progress goes to standard error; the result is the last line of standard output.
result::BenchmarkResult onlyResult(const std::string& out) {
  const std::string text = out.substr(0, out.find_last_not_of('\n') + 1);
  auto r = result::fromJSON(text.substr(text.rfind('\n') + 1));
  EXPECT_TRUE(r) << (r ? "" : r.error().message()) << "\n" << out;
  return r.value_or(result::BenchmarkResult{});
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A port nothing is bound to at the moment. (Not a listener kept open: the
// server binds with SO_REUSEPORT and would share its port with it.)
int freePort() {
  const std::string url = testing::closedPortURL();
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// The real server started by the test itself, with its metrics page, once it
// has loaded its model (it listens, and answers 503, before that).
class StartedServer {
 public:
  StartedServer() : port_(freePort()) {
    core::Command cmd;
    cmd.program = realLlama().server;
    cmd.args = {"-m",       realLlama().model,
                "--host",   "127.0.0.1",
                "--port",   std::to_string(port_),
                "-np",      "1",
                "-c",       "2048",
                "-t",       "2",
                "--alias",  "tiny",
                "--metrics"};
    cmd.envOverrides = {kPassiveThreads};
    cmd.combineOutput = true;
    cmd.onStdout = [this](std::string_view chunk) {
      std::lock_guard g(mu_);
      output_ += chunk;
      cv_.notify_all();
    };
    cmd.onExit = [this](const core::Status&) {
      std::lock_guard g(mu_);
      exited_ = true;
      cv_.notify_all();
    };
    auto p = core::Process::start(core::Context::background(), cmd);
    if (p) proc_ = std::move(*p);
  }
  ~StartedServer() {
    if (proc_) proc_->stop(std::chrono::seconds(5));
  }

  // Whether the server came up with its model; its output tells otherwise.
  bool ready() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return exited_ || output_.find("starting the main loop") != std::string::npos;
    });
    return !exited_;
  }
  std::string output() {
    std::lock_guard g(mu_);
    return output_;
  }
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  double tokensPredicted() const {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/metrics");
    if (!res || res->status != 200) return -1;
    return domain::sumMetricSamples(res->body)["llamacpp:tokens_predicted_total"];
  }

 private:
  int port_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool exited_ = false;
  // Last: it goes first, and with it the threads that call back into the above.
  std::unique_ptr<core::Process> proc_;
};

TEST(RealLlamaServer, EndpointQuickRunCountsTheTokensTheServerCounts) {
  if (!realLlama().missing.empty()) GTEST_SKIP() << realLlama().missing;
  StartedServer server;
  ASSERT_TRUE(server.ready()) << server.output();
  const double before = server.tokensPredicted();
  ASSERT_GE(before, 0) << "no metrics page";

  RealSandbox box;
  auto out = box.run({"bench", "--endpoint", server.endpoint(), "--model", "qwen-qwen3-0.6b",
                      "--request-model", "tiny", "--pull-model=false", "--korvanta-submit=false",
                      "--quick-test"});
  ASSERT_TRUE(out.ok()) << out.err;
  const auto r = onlyResult(out.out);
  EXPECT_TRUE(r.Validate()) << r.Validate().error().message();
  const double predicted = server.tokensPredicted() - before;
  EXPECT_GT(predicted, 0);
  EXPECT_FALSE(r.Benchmark.OutputTokensEstimated);
  EXPECT_EQ(static_cast<double>(r.Benchmark.TotalOutputTokens), predicted) << out.err;
}

TEST(RealLlamaServer, ManagedFullRunEndsWithAValidatedWinner) {
  if (!realLlama().missing.empty()) GTEST_SKIP() << realLlama().missing;
  RealSandbox box;
  // The whole search (every profile, the concurrency search, the validation
  // restart), held to two levels so that it stays short.
  auto out = box.managedBench({"--max-concurrency", "2"});
  ASSERT_TRUE(out.ok()) << out.err;
  const auto r = onlyResult(out.out);
  EXPECT_TRUE(r.Validate()) << r.Validate().error().message();
  EXPECT_FALSE(r.Benchmark.QuickTest);
  EXPECT_TRUE(r.Benchmark.WinnerValidated) << out.err;
  std::set<std::string> profiles, phases;
  for (const auto& t : r.BenchmarkResults) {
    profiles.insert(t.Profile);
    phases.insert(t.Phase);
  }
  EXPECT_GE(profiles.size(), 2u) << out.err;
  EXPECT_TRUE(phases.contains("validation")) << out.err;
  EXPECT_EQ(out.err.find("another process"), std::string::npos) << out.err;
  EXPECT_EQ(box.serversLeft(), std::vector<pid_t>{});
}

// The specified profile asks for "--flash-attn on"; build b4748 takes a bare
// switch and refuses the value, so the start must adapt without any wrapper.
TEST(RealLlamaServer, ManagedStartAdaptsFlashAttentionToTheBuild) {
  if (!realLlama().missing.empty()) GTEST_SKIP() << realLlama().missing;
  core::Command probe;
  probe.program = realLlama().server;
  probe.args = {"--flash-attn", "on", "--version"};
  probe.combineOutput = true;
  const auto refused = core::run(core::Context::background(), probe);
  const bool switchBuild = refused.out.find("invalid argument: on") != std::string::npos;

  RealSandbox box;
  auto out = box.managedBench({"--quick-test"});
  ASSERT_TRUE(out.ok()) << out.err;
  const auto r = onlyResult(out.out);
  EXPECT_GT(r.Benchmark.TokensPerSecond, 0);
  const auto& command = r.Engine.StartCommand;
  if (switchBuild) {
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(command, "-fa")) << core::formatList(command);
    EXPECT_FALSE(contains(command, "--flash-attn")) << core::formatList(command);
  } else {
    EXPECT_TRUE(contains(command, "--flash-attn")) << core::formatList(command);
  }
  EXPECT_EQ(box.serversLeft(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace korvanta
