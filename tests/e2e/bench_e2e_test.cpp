// Whole benchmarks with the production runner against a fake engine executable
// on PATH: the engine is really started, polled, measured, restarted for
// validation and stopped, and nothing of its process tree may survive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "bench/default_runner.h"
#include "bench/engine/managed.h"
#include "bench/process_probe.h"
#include "bench/run.h"
#include "support/env_guard.h"
#include "support/fake_exe.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta::bench {
namespace {

namespace fs = std::filesystem;

using testprobe::processEnds;
using testprobe::processRunning;

hardware::Host cpuHost() {
  hardware::Host h;
  h.CPUCores = 2;  // levels 1, 2, 4
  h.RAMGB = 8;
  h.OS = "linux";
  return h;
}

// A private world: the fake engine installed on PATH (as vllm, or as
// llama-server with a GGUF model), a model folder, and application and home
// folders of its own.
class EngineWorld {
 public:
  explicit EngineWorld(std::string engine = "vllm") : engine_(std::move(engine)) {
    const std::string exe = bin_.path() + "/" + engine_;
    fs::copy_file(KORVANTA_FAKE_ENGINE, exe);
    fs::permissions(exe, fs::perms::owner_all);
    env_.set("HOME", home_.path())
        .set("FAKE_ENGINE_PID_FILE", pidFile())
        .unset("FAKE_ENGINE_MODE")
        .unset("FAKE_LLAMA_FLASH_ATTN")
        .unset("CUDA_VISIBLE_DEVICES");
    if (llama()) {
      modelDir_ = fs::path(home_.write("model/tiny-Q4_K_M.gguf", "GGUF")).parent_path().string();
      return;
    }
    modelDir_ =
        fs::path(home_.write("model/config.json", R"({"architectures":["LlamaForCausalLM"],)"
                                                  R"("max_position_embeddings":2048})"))
            .parent_path()
            .string();
    home_.write("model/model.safetensors", "weights");
  }
  bool llama() const { return engine_ == "llama-server"; }

  std::string pidFile() const { return home_.join("engine-child.pid"); }
  pid_t lastGrandchild() const {
    std::ifstream in(pidFile());
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  Input input(std::ostream& log) const {
    Input in;
    in.Host = cpuHost();
    in.Model.ID = "acme/tiny-chat";
    in.Model.Name = "Tiny Chat";
    in.Model.HFRepo = "acme/tiny-chat";
    in.Model.ParamsB = 0.5;
    in.Model.ContextLen = 2048;
    in.EngineName = llama() ? "llama.cpp" : "vllm";
    in.Quantization = llama() ? "Q4_K_M" : "fp16";
    in.ModelSource = "local";
    in.LocalModelPath = modelDir_;
    in.ModelStorageDir = home_.join("models");
    in.LogWriter = &log;
    return in;
  }

  Runner runner() {
    DefaultRunnerOptions o;
    o.settings.korvantaHome = home_.join("app");
    o.settings.huggingFaceEndpoint = testing::closedPortURL();
    o.err = &err_;
    o.scanHost = [] { return core::Result<hardware::Host>(cpuHost()); };
    return DefaultRunner(o);
  }

  RunOptions options() const {
    RunOptions o = defaultRunOptions();
    o.scanHost = [] { return core::Result<hardware::Host>(cpuHost()); };
    return o;
  }

  const std::string& binDir() const { return bin_.path(); }

 private:
  std::string engine_;
  testing::FakeBin bin_;
  testing::TempDir home_;
  testing::EnvGuard env_;
  std::string modelDir_;
  std::ostringstream err_;
};

TEST(BenchEndToEnd, ManagedBenchmarkRunsToAValidatedResult) {
  EngineWorld world;
  std::ostringstream log;
  Input in = world.input(log);
  in.AdaptiveConcurrency = true;
  in.Metrics.WorkloadSeed = 7;

  auto res = bench::Run(world.runner(), in, world.options());
  ASSERT_TRUE(res) << res.error().message() << "\n" << log.str();

  EXPECT_TRUE(res->Benchmark.WinnerValidated);
  EXPECT_GT(res->Benchmark.TokensPerSecond, 0);
  std::set<std::string> phases;
  for (const auto& t : res->BenchmarkResults) phases.insert(t.Phase);
  EXPECT_TRUE(phases.contains("coarse"));
  EXPECT_TRUE(phases.contains("binary"));
  EXPECT_TRUE(phases.contains("validation"));
  ASSERT_FALSE(res->Engine.StartCommand.empty());
  EXPECT_EQ(res->Engine.StartCommand.front(), "vllm");
  EXPECT_EQ(res->Model.ContentFileCount, 2);
  EXPECT_EQ(res->Model.ContentSHA256.size(), 64u);
  EXPECT_EQ(res->Model.Revision, res->Model.ContentSHA256);
  EXPECT_EQ(res->Engine.BinarySHA256.size(), 64u);
  EXPECT_EQ(log.str().find("Reproducibility evidence incomplete"), std::string::npos) << log.str();

  const pid_t grandchild = world.lastGrandchild();
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(processEnds(grandchild));
  EXPECT_EQ(managedProcessCount(), 0u);
}

// llama.cpp as a user has it: an older build whose --flash-attn is a switch,
// SO_REUSEPORT alone on its port, a listening socket kept a moment after
// SIGTERM, and connections it closes itself, so that each stopped server
// leaves its port to TIME-WAIT; the default port itself may still hold
// another program's connections. Two profiles, the search and the
// validation restart all start where the engine can bind.
TEST(BenchEndToEnd, ManagedLlamaCppRunOnAnOlderBuildEndsValidated) {
  EngineWorld world("llama-server");
  // Connections of a departed server on the default port, when it is ours to
  // make; a port in use for another reason is moved away from all the same.
  try {
    (void)testing::lingeringPort(true, 8000);
  } catch (const std::exception&) {
  }
  std::ostringstream log;
  Input in = world.input(log);
  in.AdaptiveConcurrency = true;
  in.MaxConcurrency = 2;
  in.LogMode = LogMode::Detail;

  auto res = bench::Run(world.runner(), in, world.options());
  ASSERT_TRUE(res) << res.error().message() << "\n" << log.str();
  EXPECT_TRUE(res->Benchmark.WinnerValidated) << log.str();
  std::set<std::string> profiles;
  for (const auto& t : res->BenchmarkResults) profiles.insert(t.Profile);
  EXPECT_EQ(profiles.size(), 2u) << log.str();
  EXPECT_EQ(log.str().find("another process"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("[!]"), std::string::npos) << log.str();
  const auto& command = res->Engine.StartCommand;
  ASSERT_FALSE(command.empty());
  EXPECT_EQ(command.front(), "llama-server");
  EXPECT_NE(std::find(command.begin(), command.end(), "-fa"), command.end());
  EXPECT_EQ(std::find(command.begin(), command.end(), "--flash-attn"), command.end());
  EXPECT_EQ(res->Engine.Version, "b4748 (c392e5094)");
  EXPECT_TRUE(processEnds(world.lastGrandchild()));
  EXPECT_EQ(managedProcessCount(), 0u);
}

// An engine that cannot bind its port says why in one line among others; the
// run names the port, not merely the engine's last words.
TEST(BenchEndToEnd, EngineThatCannotBindItsPortIsNamedForIt) {
  EngineWorld world("llama-server");
  testing::EnvGuard bindError("FAKE_ENGINE_MODE", "bind-error");
  std::ostringstream log;
  Input in = world.input(log);
  in.QuickTest = true;

  auto res = bench::Run(world.runner(), in, world.options());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "all sweeping configurations failed");
  const std::string text = log.str();
  EXPECT_NE(text.find("[!] Model failed to become ready: inference server startup failed: port "),
            std::string::npos)
      << text;
  // The engine's words can be read before its exit is seen; when the exit
  // comes first its status is named too.
  const auto named = text.find(" is in use by another program");
  ASSERT_NE(named, std::string::npos) << text;
  const std::string after = text.substr(named, text.find('\n', named) - named);
  EXPECT_TRUE(after == " is in use by another program; skipping profile" ||
              after ==
                  " is in use by another program (server exited: exit status 1); skipping "
                  "profile")
      << text;
  EXPECT_EQ(managedProcessCount(), 0u);
}

TEST(BenchEndToEnd, EngineCrashIsReportedWithItsRootCause) {
  EngineWorld world;
  testing::EnvGuard crash("FAKE_ENGINE_MODE", "crash");
  std::ostringstream log;
  Input in = world.input(log);
  in.QuickTest = true;

  auto res = bench::Run(world.runner(), in, world.options());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "all sweeping configurations failed");
  EXPECT_NE(log.str().find("[!] Failed to start vLLM server: "), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("RuntimeError: CUDA error: no kernel image is available for execution "
                           "on the device"),
            std::string::npos)
      << log.str();
  EXPECT_EQ(managedProcessCount(), 0u);
}

TEST(BenchEndToEnd, NoEngineProcessSurvivesAFailureOrAnInterrupt) {
  struct Case {
    std::string name;
    bool cancel;  // else every workload fails
  };
  for (const Case& c : {Case{"workload error", false}, Case{"interrupt", true}}) {
    SCOPED_TRACE(c.name);
    EngineWorld world;
    std::ostringstream log;
    Input in = world.input(log);
    in.QuickTest = true;
    in.Ctx = core::Context::withCancel(core::Context::background());
    Runner r = world.runner();
    pid_t seen = 0;
    r.RunWorkload = [&](const std::string&, const Input&) -> core::Result<Metrics> {
      seen = world.lastGrandchild();
      EXPECT_TRUE(processRunning(seen));
      if (c.cancel) {
        in.Ctx.cancel();
        return core::fail(core::Canceled());
      }
      return core::fail(core::Error("connection reset by peer"));
    };

    auto res = bench::Run(r, in, world.options());
    ASSERT_FALSE(res);
    if (c.cancel) {
      EXPECT_TRUE(core::is(res.error(), core::Canceled())) << res.error().message();
    } else {
      EXPECT_EQ(res.error().message(), "all sweeping configurations failed");
    }
    ASSERT_GT(seen, 0);
    EXPECT_TRUE(processEnds(seen));
    EXPECT_EQ(managedProcessCount(), 0u);
  }
}

}  // namespace
}  // namespace korvanta::bench
