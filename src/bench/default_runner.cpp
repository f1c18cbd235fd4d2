#include "bench/default_runner.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "bench/engine/engine_version.h"
#include "bench/engine/executables.h"
#include "bench/engine/install.h"
#include "bench/engine/launch_args.h"
#include "bench/engine/managed.h"
#include "bench/engine/server_launch.h"
#include "bench/input/environment.h"
#include "bench/load/workload_runner.h"
#include "bench/run.h"
#include "core/env.h"
#include "core/null_stream.h"
#include "domain/engine.h"
#include "hardware/scan.h"

namespace korvanta::bench {

namespace {

// The exit of one started server, as its watchers see it.
struct ExitRecord {
  core::Context ended = core::Context::withCancel(core::Context::background());
  std::mutex mu;
  core::Status status;
};

// State shared by the closures of one table.
struct RunnerState {
  core::Context ctx = core::Context::background();
  std::mutex lastMu;
  std::shared_ptr<ExitRecord> last;  // the server started last
  std::ostream* err = nullptr;
  hardware::HostScanFunc scanHost;
  std::shared_mutex echoMu;
  std::ostream* echo = nullptr;  // null: server output is discarded
  std::shared_ptr<std::mutex> echoWriteMu = std::make_shared<std::mutex>();
  synchronizedBuffer output;
  core::NullStream discard;  // err when the caller gave none
};

// The child's output goes to the buffer and the echo writer chosen now. The
// sink keeps the state alive: a server may outlive its table.
OutputSink serverSink(const std::shared_ptr<RunnerState>& st) {
  std::ostream* w;
  {
    std::shared_lock lock(st->echoMu);
    w = st->echo;
  }
  return [st, w](std::string_view chunk) {
    st->output.write(chunk);
    if (w != nullptr) {
      std::lock_guard lock(*st->echoWriteMu);
      w->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      w->flush();
    }
  };
}

// A fresh record for a server about to start, made the last one; the sink
// records its exit.
ExitSink watchNextServer(const std::shared_ptr<RunnerState>& st) {
  auto rec = std::make_shared<ExitRecord>();
  {
    std::lock_guard lock(st->lastMu);
    st->last = rec;
  }
  return [rec](const core::Status& status) {
    {
      std::lock_guard lock(rec->mu);
      rec->status = status;
    }
    rec->ended.cancel();
  };
}

// Installs and upgrades go to the environment that holds the engine: the one
// on PATH, else the product's own environment (~/.venv-vllm, the doctor's
// layout). The system Python is used only when the engine lives there or is
// nowhere yet.
std::string engineExecutableForInstall(std::string_view name) {
  if (auto kind = domain::engineServedBy(name); kind && domain::isPythonEngine(*kind)) {
    auto found = lookPathWithVLLMMetalFallback(std::string(name));
    return found ? *found : "";
  }
  return core::lookPath(name);
}

}  // namespace

Runner DefaultRunner(const settings::Settings& s, std::ostream& err) {
  DefaultRunnerOptions o;
  o.settings = s;
  o.err = &err;
  return DefaultRunner(o);
}

Runner DefaultRunner(const DefaultRunnerOptions& options) {
  auto st = std::make_shared<RunnerState>();
  st->err = options.err;
  if (st->err == nullptr) st->err = &st->discard;
  st->scanHost =
      options.scanHost ? options.scanHost : [ctx = options.ctx] { return hardware::ScanHost(ctx); };
  st->echo = st->err;
  st->ctx = options.ctx;

  Runner r;
  r.LookPath = [](const std::string& name) { return lookPathWithVLLMMetalFallback(name); };
  r.DetectEngineVersion = [st](const std::string& engine) {
    return detectCommandVersion(st->ctx, engine, {}, st->scanHost);
  };
  r.EngineHelp = [st](const std::string& engine) { return detectCommandHelp(st->ctx, engine, {}); };
  r.InstallVLLM = [st] {
    return installEngine(st->ctx, *st->err, true,
                         BuildVLLMInstallCommand(engineExecutableForInstall));
  };
  r.InstallSGLang = [st] {
    return installEngine(st->ctx, *st->err, false,
                         BuildSGLangInstallCommand(engineExecutableForInstall));
  };
  r.PullModel = [st](const Input& in) -> core::Result<std::vector<std::string>> {
    auto cmd = BuildModelPullCommand(in);
    if (!cmd) return core::fail(cmd.error());
    if (auto path = lookPathWithVLLMMetalFallback(cmd->front())) cmd->front() = *path;
    std::ostream* w = in.LogWriter != nullptr ? in.LogWriter : st->err;
    auto status = runCommandWithContextAndOutputMode(in.Ctx, *cmd, w, true);
    if (!status) return core::fail(status.error());
    return *cmd;
  };
  r.StartServer = [st](const std::vector<std::string>& args, const EnvList& env) {
    return startEngineServer(
        args, env, st->scanHost, *st->err,
        [&st] {
          st->output.reset();
          return serverSink(st);
        },
        st->ctx, watchNextServer(st));
  };
  r.StartCustomServer = [st](const std::string& line) -> core::Result<StopFunc> {
    core::Command cmd;
    cmd.program = "sh";
    cmd.args = {"-c", line};
    cmd.onExit = watchNextServer(st);
    st->output.reset();
    return startManagedCommand(std::move(cmd), serverSink(st));
  };
  r.RunWorkload = [proxy = options.settings.httpProxyConfigured](const std::string& endpoint,
                                                                 const Input& in) {
    WorkloadRunOptions o;
    o.HTTPProxyConfigured = proxy;
    return runConcurrentWorkloadWith(endpoint, in, o);
  };
  r.ResolveServerAddr = [](const std::string& preferred) {
    return findAvailableLoopbackAddr(preferred);
  };
  r.ProbeGPUMemory = [visible = options.settings.cudaVisibleDevices](const core::Context& ctx) {
    return probeNVIDIAMemory(ctx, visible);
  };
  r.LastServerOutput = [st] { return st->output.str(); };
  r.WatchServer = [st]() -> std::optional<serverExitWatch> {
    std::shared_ptr<ExitRecord> rec;
    {
      std::lock_guard lock(st->lastMu);
      rec = st->last;
    }
    if (!rec) return std::nullopt;
    return serverExitWatch{rec->ended, [rec] {
                             std::lock_guard lock(rec->mu);
                             return rec->status;
                           }};
  };
  r.ConfigureLogging = [st](LogMode mode, std::ostream* w) {
    std::unique_lock lock(st->echoMu);
    st->echo = mode == LogMode::Detail ? (w != nullptr ? w : st->err) : nullptr;
  };
  r.Stderr = st->err;
  r.Settings = options.settings;
  return r;
}

}  // namespace korvanta::bench
