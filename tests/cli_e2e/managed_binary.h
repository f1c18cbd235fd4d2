// The built program benchmarking the fake engine of tests/e2e that it starts
// itself: a private home, the engine on an otherwise empty PATH, and the
// program's standard error collected as it arrives.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "bench/process_probe.h"
#include "core/env.h"
#include "core/process.h"
#include "support/fake_openai.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta::e2e {

namespace fs = std::filesystem;
using testing::TempDir;

inline std::string binary() { return core::getEnv("KORVANTA_TEST_BINARY_DIR") + "/src/korvanta"; }

using Env = std::vector<std::pair<std::string, std::string>>;

// The program's environment in a private home: its own application folder,
// PATH as given, and every outside service at one loopback address, so that
// nothing it does reaches beyond the test.
inline Env privateEnv(const TempDir& home, const std::string& path, const std::string& services,
                      Env extra = {}) {
  Env env = {{"HOME", home.path()},
             {"KORVANTA_HOME", home.join("app")},
             {"PATH", path},
             {"HF_ENDPOINT", services},
             {"MODELSCOPE_ENDPOINT", services},
             {"KORVANTA_SERVER", services},
             {"OPENROUTER_MODELS_URL", services}};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The process group of a running process (the engine leads the group its
// worker runs in).
inline pid_t groupOf(pid_t pid) {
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
    cmd.envOverrides = privateEnv(home, bin.path() + ":" + python.path(), hub.url(),
                                  {{"VIRTUAL_ENV", home.join("venv")},
                                   {"FAKE_ENGINE_PID_FILE", pidFile()},
                                   // Streams that outlast any test.
                                   {"FAKE_ENGINE_TOKENS", "1000000"},
                                   {"FAKE_ENGINE_TOKEN_GAP_MS", "20"},
                                   {"FAKE_ENGINE_SLOW_SHUTDOWN", slowShutdown ? "1" : "0"}});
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
  void send(int sig) const { ::kill(proc_->pid(), sig); }
  pid_t pid() const { return proc_ ? proc_->pid() : 0; }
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

// Processes that belong to the run: members of the given process groups and
// children of the program.
inline std::vector<pid_t> processesOfRun(pid_t program, const std::vector<pid_t>& groups) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (state == 'Z' || state == 'X') continue;
    const pid_t pid = std::stoi(name);
    if (pid == program) continue;
    if (ppid == program || std::find(groups.begin(), groups.end(), pgrp) != groups.end()) {
      found.push_back(pid);
    }
  }
  return found;
}

// Waits for every process of the run to end; returns those that did not.
inline std::vector<pid_t> runLeftovers(pid_t program, const std::vector<pid_t>& groups) {
  std::vector<pid_t> left;
  for (int round = 0; round < 5; ++round) {
    left.clear();
    for (pid_t pid : processesOfRun(program, groups)) {
      if (!bench::testprobe::processEnds(pid)) left.push_back(pid);
    }
    if (left.empty() && processesOfRun(program, groups).empty()) return {};
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  return left;
}

// A server that serves the registry model under its repository name.
inline testing::FakeOpenAIOptions servingQwen() {
  testing::FakeOpenAIOptions o;
  o.models = {"Qwen/Qwen3-0.6B"};
  return o;
}

}  // namespace korvanta::e2e
