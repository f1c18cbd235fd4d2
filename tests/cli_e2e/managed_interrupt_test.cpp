// Interrupting the built program while it benchmarks an engine it started
// itself: whatever the user does with Ctrl-C, no engine process may outlive it.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/process_probe.h"
#include "core/env.h"
#include "core/process.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using bench::testprobe::processEnds;
using bench::testprobe::processRunning;
using testing::TempDir;

std::string binary() { return core::getEnv("KORVANTA_TEST_BINARY_DIR") + "/src/korvanta"; }

// The process group of a running process (the engine leads the group its
// worker runs in).
pid_t groupOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return pgrp;
}

// The fake engine installed as vllm on an otherwise empty PATH, a Python that
// passes the environment check (kept out of the engine's folder, where it would
// be taken for the engine's own interpreter), a model folder, a private home,
// and a hub that knows nothing.
struct EngineSandbox {
  TempDir home;
  TempDir bin;
  TempDir python;
  testing::FakeService hub;
  std::string modelDir;

  EngineSandbox() {
    const std::string vllm = bin.join("vllm");
    fs::copy_file(KORVANTA_FAKE_ENGINE, vllm);
    fs::permissions(vllm, fs::perms::owner_all);
    modelDir = fs::path(home.write("model/config.json", R"({"architectures":["LlamaForCausalLM"],)"
                                                        R"("max_position_embeddings":2048})"))
                   .parent_path()
                   .string();
    home.write("model/model.safetensors", "weights");
    python.write("python3",
                 "#!/bin/sh\n"
                 "if [ \"$1\" = --version ]; then echo 'Python 3.11.2'; fi\n",
                 0755);
  }

  std::string pidFile() const { return home.join("engine-child.pid"); }
  pid_t grandchild() const {
    std::ifstream in(pidFile());
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  core::Command managedBench(bool slowShutdown) {
    core::Command cmd;
    cmd.program = binary();
    // Detail mode echoes the engine's own log, which shows when a stream starts.
    cmd.args = {
        "bench",         "--model", "qwen-qwen3-0.6b",    "--local-model",           modelDir,
        "--engine-type", "vllm",    "--pull-model=false", "--korvanta-submit=false", "--quick-test",
        "--log-mode",    "detail"};
    cmd.envOverrides = {{"HOME", home.path()},
                        {"KORVANTA_HOME", home.join("app")},
                        {"PATH", bin.path() + ":" + python.path()},
                        {"VIRTUAL_ENV", home.join("venv")},
                        {"HF_ENDPOINT", hub.url()},
                        {"MODELSCOPE_ENDPOINT", hub.url()},
                        {"KORVANTA_SERVER", hub.url()},
                        {"OPENROUTER_MODELS_URL", hub.url()},
                        {"FAKE_ENGINE_PID_FILE", pidFile()},
                        // Streams that outlast any test.
                        {"FAKE_ENGINE_TOKENS", "1000000"},
                        {"FAKE_ENGINE_TOKEN_GAP_MS", "20"},
                        {"FAKE_ENGINE_SLOW_SHUTDOWN", slowShutdown ? "1" : "0"}};
    cmd.envUnset = {"CUDA_VISIBLE_DEVICES", "KORVANTA_API_KEY", "FAKE_ENGINE_MODE"};
    return cmd;
  }
};

// The program running, with its standard error collected as it arrives.
class Running {
 public:
  explicit Running(core::Command cmd) {
    cmd.onStderr = [this](std::string_view chunk) {
      std::lock_guard g(mu_);
      err_ += chunk;
      cv_.notify_all();
    };
    auto p = core::Process::start(core::Context::background(), cmd);
    if (!p) {
      startError_ = p.error().message();
      exited_ = true;
      return;
    }
    proc_ = std::move(*p);
    waiter_ = std::thread([this] {
      auto s = proc_->wait();
      std::lock_guard g(mu_);
      status_ = s;
      exited_ = true;
      cv_.notify_all();
    });
  }
  ~Running() {
    if (proc_ && !finished_) proc_->stop(std::chrono::milliseconds(0));
    if (waiter_.joinable()) waiter_.join();
  }

  // Whether standard error showed text before the program ended.
  bool waitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return err_.find(text) != std::string::npos || exited_; });
    return err_.find(text) != std::string::npos;
  }
  void interrupt() const { ::kill(proc_->pid(), SIGINT); }
  core::Status finish() {
    waiter_.join();
    finished_ = true;
    std::lock_guard g(mu_);
    return status_;
  }
  std::string err() {
    std::lock_guard g(mu_);
    return startError_ + err_;
  }
  std::string out() const { return proc_ ? proc_->output() : ""; }

 private:
  std::unique_ptr<core::Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_, startError_;
  bool exited_ = false, finished_ = false;
  core::Status status_;
};

TEST(ManagedBenchBinary, InterruptsLeaveNoEngineProcessBehind) {
  struct Case {
    std::string name;
    bool twice;  // a second Ctrl-C while the engine is slow to stop
  } cases[] = {{"one interrupt winds the run down", false},
               {"a second interrupt force-stops", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox box;
    Running run(box.managedBench(c.twice));
    // The engine logs each stream as it begins: the workload is under way.
    ASSERT_TRUE(run.waitFor("\"POST /v1/")) << run.err() << run.out();
    const pid_t grandchild = box.grandchild();
    ASSERT_GT(grandchild, 0);
    const pid_t engine = groupOf(grandchild);
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(processRunning(engine));

    run.interrupt();
    if (c.twice) {
      ASSERT_TRUE(run.waitFor("shutdown requested")) << run.err();
      run.interrupt();
    }
    auto status = run.finish();
    const std::string err = run.err();

    ASSERT_FALSE(status) << err;
    auto* exit = core::as<core::ExitInfo>(status.error());
    ASSERT_NE(exit, nullptr) << status.error().message() << "\n" << err;
    EXPECT_EQ(exit->exitCode, 130) << err;
    const bool forced =
        err.find("\n[SYSTEM] Force stopping managed processes...\n") != std::string::npos;
    EXPECT_EQ(forced, c.twice) << err;
    if (!c.twice) {
      EXPECT_NE(err.find("[SYSTEM] Benchmark canceled; stopping the remaining queue.\n"),
                std::string::npos)
          << err;
    }
    // A cancelled run has no result to print.
    EXPECT_EQ(run.out().find("{\""), std::string::npos) << run.out();
    const bool engineEnded = processEnds(engine), workerEnded = processEnds(grandchild);
    EXPECT_TRUE(engineEnded);
    EXPECT_TRUE(workerEnded);
    // Leave nothing behind when the program did.
    if (!engineEnded || !workerEnded) ::kill(-engine, SIGKILL);
  }
}

}  // namespace
}  // namespace korvanta
