/*
 * Takes a benchmark from its input to a result: it settles the input, makes engine and model
 * available, plans server profiles, measures them one after another and validates the winner by a
 * fresh run. Control passes through prepare, provision, planServer, the profile loop and
 * validateWinner in that order, and the later steps rely on fields the earlier ones set. The run's
 * own copy of the input gathers what the steps learn and finally carries it to BuildResult. The
 * listen address is shared state that may move between starts, so commands and endpoints are
 * rebuilt from it.
 */
#include "bench/run.h"

#include <algorithm>
#include <sstream>

#include "bench/build_result.h"
#include "bench/engine/launch_args.h"
#include "bench/engine/readiness.h"
#include "bench/files/cache.h"
#include "bench/files/evidence.h"
#include "bench/files/model_size.h"
#include "bench/input/environment.h"
#include "bench/load/completion.h"
#include "bench/load/server_counters.h"
#include "bench/parallel.h"
#include "bench/rate_sweep.h"
#include "bench/run_preparation.h"
#include "bench/search.h"
#include "bench/tuning.h"
#include "core/args.h"
#include "core/null_stream.h"
#include "core/scope_guard.h"
#include "core/strings.h"
#include "domain/engine.h"
#include "fit/fit.h"
#include "hardware/scan.h"

namespace korvanta::bench {

namespace {

// Dialled before an Ollama start: if something answers here, the run uses that service and starts
// none of its own.
constexpr std::string_view kOllamaHost = "127.0.0.1";
constexpr int kOllamaPort = 11434;

// The profile's start: what was started, how to stop it, where it listens.
struct StartedServer {
  // Empty when the run started nothing, which stopServer takes as nothing to stop.
  StopFunc stop;
  // Executable first, then its arguments. It stays empty for a server that was already running,
  // and validateWinner reads that emptiness as a reason not to restart Ollama.
  std::vector<std::string> command;
  std::string endpoint;
  // Decides whether the runner's captured server output and the exit watch apply to this endpoint;
  // for a server that was already running neither does.
  bool startedProcess = false;
  std::optional<serverExitWatch> watch;  // our own process, when we know it
};

// The run's context, ended as well the moment our server's process exits: a
// dead server must end readiness polling and trials at once, and what answers
// on its port afterwards is not ours to measure.
class ServerScope {
 public:
  // The context is a child of the run's, so a server's exit ends the work under this scope but
  // leaves the run itself alive for the next profile. Callers tell the two cases apart by checking
  // the run's context as well as exited().
  ServerScope(const core::Context& parent, std::optional<serverExitWatch> watch)
      : ctx_(core::Context::withCancel(parent)), watch_(std::move(watch)) {
    // The callback holds its own copy of the context, not a pointer to this object.
    if (watch_) id_ = watch_->ended.onDone([c = ctx_] { c.cancel(); });
  }
  ~ServerScope() {
    // Unregistered first, so that a server stopped on purpose after this scope has closed no
    // longer triggers the callback.
    if (watch_) watch_->ended.removeCallback(id_);
    ctx_.cancel();
  }
  // A copy would remove the same callback a second time and cancel the context under the other
  // holder.
  ServerScope(const ServerScope&) = delete;
  ServerScope& operator=(const ServerScope&) = delete;

  const core::Context& ctx() const { return ctx_; }
  // How our server ended, once it has.
  std::optional<core::Error> exited() const {
    // Looks at the present state without waiting, so it suits the moment after a successful
    // request.
    if (!watch_ || !watch_->ended.cancelled()) return std::nullopt;
    return exitError();
  }
  // After a failed request: a dying server breaks its connections a moment
  // before its exit is reaped, so the exit is given that moment to show.
  std::optional<core::Error> exitedAfterFailure() const {
    // Waits for the exit up to the grace period and returns as soon as it shows; nullopt means the
    // server outlived the wait and the failure was the request's own.
    if (!watch_ || !watch_->ended.waitFor(kExitReapGrace)) return std::nullopt;
    return exitError();
  }

 private:
  static constexpr std::chrono::seconds kExitReapGrace{2};
  // Even a clean exit counts as an error here, because a server that has ended cannot be measured.
  // A success status carries no error to pass on, so it gets a text of its own.
  core::Error exitError() const {
    auto st = watch_->status ? watch_->status() : core::Status{};
    return st ? core::Error("exit status 0") : st.error();
  }

  core::Context ctx_;
  std::optional<serverExitWatch> watch_;
  core::Context::CallbackId id_ = 0;
};

// A trial that ran while our server's process ended measured nothing of ours.
core::Error serverEndedDuringWorkload(const core::Error& exit) {
  return core::errorf("inference server exited during the workload ({})", exit.message())
      .withCause(exit);
}

// The state of one benchmark run, from the settled input to the result.
class BenchmarkRun {
 public:
  // The input is copied because the steps rewrite it. Runner and options are kept by reference and
  // must outlive this object.
  BenchmarkRun(const Runner& r, const Input& in, const RunOptions& o) : r_(r), in_(in), o_(o) {
    argsEnv_ = argsEnvFor(r.Settings);
    if (o.scanHost) argsEnv_.scanHost = o.scanHost;
  }

  core::Result<result::BenchmarkResult> run();

 private:
  // Dereferences the writer, so it must be set before the first log call; Run puts a fallback in
  // place of a null one.
  benchLogger log() const { return benchLogger(*in_.LogWriter, in_.LogMode == LogMode::Detail); }
  const core::Context& ctx() const { return in_.Ctx; }
  bool dial(std::string_view host, int port, std::chrono::milliseconds timeout) const {
    return o_.dial(std::string(host), port, timeout);
  }
  // The callbacks capture this object, so the waiter must not outlive the run. Its sleep uses the
  // background context: the wait for a port to come free after a stop goes on even when the run
  // has been cancelled.
  PortWaiter portWaiter() const {
    PortWaiter w;
    w.canListen = o_.portFree;
    w.answers = [this](const std::string& address) { return listenerAt(address); };
    w.sleep = [this](std::chrono::milliseconds d) { o_.sleep(core::Context::background(), d); };
    return w;
  }
  // Waits on the current managed address, so a server has to be stopped before addr_ moves on to
  // another one. The callers keep to this by stopping the old server before the next
  // claimServerPort.
  void stopServer(const StopFunc& stop) const {
    if (!stop) return;
    stopManagedServer(stop, addr_, portWaiter());
  }
  // An address whose port does not parse as a number counts as having no listener. The dial is
  // given one second.
  bool listenerAt(const std::string& address) const {
    const ListenAddress where = splitListenAddress(address);
    const auto port = core::parseInt(where.port);
    return port && dial(where.host, static_cast<int>(*port), std::chrono::seconds(1));
  }
  // What a start of the engine with these arguments is, for naming a refused option.
  EngineStart engineStart(const std::vector<std::string>& args) const {
    return EngineStart{std::string(domain::engineExecutable(kind_)), in_.EngineVersion, args};
  }
  core::Status waitReady(const std::string& endpoint, bool startedProcess,
                         const std::optional<serverExitWatch>& watch,
                         const EngineStart& started = {}) const;
  // WatchServer takes no argument naming a server, so callers ask for the watch right after the
  // start it is meant for, before another start can come between. nullopt means exits go unnoticed
  // and readiness rests on polling alone.
  std::optional<serverExitWatch> watchStarted() const {
    if (!r_.WatchServer) return std::nullopt;
    return r_.WatchServer();
  }
  core::Status claimServerPort();
  void adaptArgsToInstalledEngine();
  WorkloadFunc watchedWorkload(const ServerScope& scope) const;

  core::Status prepare();
  core::Status provision(core::ScopeGuard& ollamaGuard, core::ScopeGuard& cacheGuard);
  core::Status planServer();
  core::Result<std::optional<StartedServer>> startProfile(const serverConfig& profile);
  core::Result<std::optional<StartedServer>> startVLLM(const serverConfig& profile);
  core::Status validateWinner();

  void record(const std::string& profile, std::string_view phase,
              const std::vector<std::string>& command, const std::optional<core::Error>& err,
              const Metrics& m) {
    // The trial is stored before its counters are examined, so a warning about them adds a log
    // line and leaves the record as it is.
    trials_.push_back(buildBenchmarkTrial(profile, phase, command, err, m, in_));
    if (m.ServerCounters) {
      if (auto line = serverCountersWarning(*m.ServerCounters, m.FailedRequests); !line.empty()) {
        log().Essentialf("{}", line);
      }
    }
  }

  const Runner& r_;
  Input in_;
  const RunOptions& o_;
  ArgsEnv argsEnv_;

  domain::EngineKind kind_ = domain::EngineKind::VLLM;
  // Set once by prepare. custom_ runs the user's own command and existing_ measures an endpoint
  // that nothing here starts or stops; both are tested before the engine kind picks a way to
  // start.
  bool custom_ = false, existing_ = false, managed_ = false;
  EnvList serverEnv_;  // what each server this run starts gets in its environment
  // The address for managed servers. planServer may replace the default and claimServerPort may
  // move it again later, so a command or endpoint built earlier can be out of date.
  std::string addr_ = std::string(kDefaultManagedAddr);
  // An empty path is allowed; the log then names registry metadata as the source of the maximum
  // context.
  std::string configPath_;
  std::vector<serverConfig> profiles_;

  // Grows at the end only. The profile loop relies on this when it remembers the size before a
  // search to find the trials that search added.
  std::vector<result::BenchmarkTrial> trials_;
  Metrics winner_;
  // Zero stands for no winner yet, so the first profile with a measurement is taken whatever its
  // score.
  double winnerScore_ = 0;
  std::vector<std::string> winnerCommand_;
  std::string winnerEndpoint_;
  // Used to pick this profile's trials out of the common list, both for validation fallbacks and
  // for marking the selected one.
  std::string winnerProfile_;
};

// Polls under a scope tied to the server's process, so a crash ends the wait at once and not at
// the timeout. An exit is reported in preference to the polling result, along with the server
// output and the start arguments, unless the run itself was cancelled; in that case the polling
// result stands.
core::Status BenchmarkRun::waitReady(const std::string& endpoint, bool startedProcess,
                                     const std::optional<serverExitWatch>& watch,
                                     const EngineStart& started) const {
  OutputSource output;
  // Output is offered only for a process this run started; for another server the runner's
  // captured text would describe something else.
  if (startedProcess && r_.LastServerOutput) output = r_.LastServerOutput;
  ServerScope scope(ctx(), startedProcess ? watch : std::nullopt);
  auto models = waitForModelsWithStartupOutputTimeout(
      scope.ctx(), kReadinessRequestTimeout, endpoint, output, startupReadinessTimeout(in_));
  // An answer that came while our server died came from someone else.
  if (auto exit = scope.exited(); exit && !ctx().err()) {
    return core::fail(serverExitedError(*exit, output, started));
  }
  if (!models) return core::fail(models.error());
  return {};
}

// Right before every start the engine must be able to bind the managed
// address. Our own earlier server there has been stopped, its group ended and
// reaped, and its port awaited (stopServer), so a listener there now is
// someone else's. A port held only by the lingering connections of a stopped
// server (TIME-WAIT, a minute on Linux) moves the start to a free port, as the
// first start does.
core::Status BenchmarkRun::claimServerPort() {
  // Without a way to test the port the address is taken as it is. Otherwise a port that cannot be
  // bound leads to one of two cases, and the dial below separates them: something answers, or
  // nothing does.
  if (!o_.portFree || o_.portFree(addr_)) return {};
  if (listenerAt(addr_)) {
    return core::fail(core::errorf(
        "{} is in use by another process; a server there is not ours to measure", addr_));
  }
  if (!r_.ResolveServerAddr) {
    return core::fail(core::errorf(
        "{} cannot be bound yet: connections of a stopped server still hold it", addr_));
  }
  auto chosen = r_.ResolveServerAddr(addr_);
  if (!chosen) {
    return core::fail(core::wrap(chosen.error(), "select managed inference server address"));
  }
  log().Essentialf(
      "[SYSTEM] {} is still held by connections of the stopped server; using {} for the "
      "managed benchmark server.\n",
      addr_, *chosen);
  // The move lasts: later starts, stops and endpoints of this run use the new address until
  // another claim changes it.
  addr_ = *chosen;
  return {};
}

// llama.cpp builds before the on|off|auto form of --flash-attn refuse the
// value; the installed build's help says which form it takes, once per run.
void BenchmarkRun::adaptArgsToInstalledEngine() {
  // Must run after the final profile list is built, because it rewrites the arguments stored in
  // it. Without a help reader the arguments stay in the value form.
  if (!managed_ || kind_ != domain::EngineKind::LlamaCpp || !r_.EngineHelp) return;
  const FlashAttnForm form =
      flashAttnFormFromHelp(r_.EngineHelp(std::string(domain::engineExecutable(kind_))));
  if (form == FlashAttnForm::Value) return;
  log().Detailf(
      "[DETAIL] This llama-server build takes --flash-attn without a value; passing -fa\n");
  for (auto& p : profiles_) p.Args = llamaCppArgsForBuild(std::move(p.Args), form);
}

// The returned function refers to the scope, which must therefore outlive it. It runs the request
// under the scope's context, so the process's exit interrupts the load.
WorkloadFunc BenchmarkRun::watchedWorkload(const ServerScope& scope) const {
  return [this, &scope](const std::string& endpoint, const Input& given) -> core::Result<Metrics> {
    Input in = given;
    in.Ctx = scope.ctx();
    auto m = r_.RunWorkload(endpoint, in);
    // Cancellation is checked first: stopping the run may also end the server, and that should not
    // be reported as a server failure.
    if (ctx().err()) return m;
    // A successful result is checked without delay and thrown away if the server has ended, since
    // something else may have answered. A failed one waits up to two seconds to learn whether the
    // exit was the cause; if not, its own error is returned.
    if (auto exit = m ? scope.exited() : scope.exitedAfterFailure()) {
      return core::fail(serverEndedDuringWorkload(*exit));
    }
    return m;
  };
}

// Replaces the input and sets the flags the later steps branch on, so it has to come first.
core::Status BenchmarkRun::prepare() {
  auto prepared = prepareRun(r_, o_, in_);
  if (!prepared) return core::fail(prepared.error());
  in_ = std::move(prepared->in);
  kind_ = prepared->kind;
  custom_ = prepared->custom;
  existing_ = prepared->existing;
  managed_ = prepared->managed;
  serverEnv_ = std::move(prepared->serverEnv);
  return {};
}

// Works in the order engine, pull environment, service, model, so a missing tool is reported
// before a long download begins. The guards belong to the caller: what they clean up must last
// until the run ends and not just until this method returns.
core::Status BenchmarkRun::provision(core::ScopeGuard& ollamaGuard, core::ScopeGuard& cacheGuard) {
  if (custom_) {
    if (!r_.StartCustomServer) {
      return core::fail(
          core::Error("custom engine command requested but starter is not configured"));
    }
    return {};
  }
  if (existing_) return {};
  if (!r_.LookPath || !r_.StartServer) {
    return core::fail(core::Error("benchmark runner is not fully configured"));
  }
  const std::string exe = std::string(domain::engineExecutable(kind_));
  const bool pythonEngine =
      kind_ == domain::EngineKind::VLLM || kind_ == domain::EngineKind::SGLang;
  // For llama.cpp and Ollama this falls to the vLLM installer, so it may be used only together
  // with pythonEngine, as both places below do.
  const auto& installer = kind_ == domain::EngineKind::SGLang ? r_.InstallSGLang : r_.InstallVLLM;
  auto fail = [&](const core::Error& cause, EnvironmentIssue issue, bool pullTools) {
    return core::fail(environmentFailure(cause, {std::move(issue)}, pullTools, in_, r_.LookPath));
  };

  auto path = r_.LookPath(exe);
  if (!path) {
    // Tested before the auto-upgrade option, so on this host a missing vLLM is reported even when
    // automatic installation is switched on.
    if (isAppleSiliconHost(in_) && kind_ == domain::EngineKind::VLLM) {
      return fail(path.error(),
                  {exe, "not found on PATH",
                   "Korvanta did not try the plain vLLM auto-installer because this host is "
                   "macOS / Apple Silicon.",
                   "install vLLM-Metal or start another OpenAI-compatible server and rerun with "
                   "--endpoint http://host:port/v1."},
                  true);
    }
    if (!in_.AutoUpgradeEngine) {
      return fail(path.error(),
                  {exe, "not found on PATH",
                   fmt::format("Korvanta needs a local {} engine for this command.", exe),
                   fmt::format("install {}, or start your own server and rerun with --endpoint "
                               "http://host:port/v1.",
                               exe)},
                  false);
    }
    if (!pythonEngine || !installer) {
      return fail(path.error(),
                  {exe, "not found on PATH", "Automatic engine installation is not configured.",
                   fmt::format("install {} yourself, or use --endpoint with an existing "
                               "OpenAI-compatible server.",
                               exe)},
                  false);
    }
    auto installed = installer();
    if (!installed) {
      return fail(installed.error(),
                  {exe, "automatic install failed", classifyInstallFailure(installed.error()),
                   fmt::format("install {} yourself, or run a compatible server and pass "
                               "--endpoint http://host:port/v1.",
                               exe)},
                  true);
    }
    in_.InstallCommand = *installed;
    // An installer can succeed and still put the executable where this process does not look, so
    // the lookup is repeated before a start depends on it.
    if (auto again = r_.LookPath(exe); !again) {
      return fail(again.error(),
                  {exe, "installed but still not found on PATH",
                   fmt::format("The installer completed, but the {} executable is not visible to "
                               "this shell.",
                               exe),
                   "open a new shell, update PATH, or rerun with --endpoint for an existing "
                   "server."},
                  false);
    }
  } else if (in_.AutoUpgradeEngine && pythonEngine) {
    // The engine is present, yet the option still runs the installer as an upgrade. A failure ends
    // the run; it does not fall back to the installed version.
    if (!installer) {
      return core::fail(core::errorf("automatic {} upgrade is not configured", exe));
    }
    auto upgraded = installer();
    if (!upgraded) {
      return fail(
          upgraded.error(),
          {exe, "automatic upgrade failed", classifyInstallFailure(upgraded.error()),
           fmt::format("upgrade {} with pip, or disable automatic engine installation.", exe)},
          false);
    }
    in_.InstallCommand = *upgraded;
  }

  if (auto st = checkPullEnvironment(in_, r_.LookPath); !st) return st;

  // The pull needs a running service. One that already answers is used and left alone, so the
  // guard is armed only for a service started here.
  if (kind_ == domain::EngineKind::Ollama && in_.PullModel &&
      !dial(kOllamaHost, kOllamaPort, std::chrono::seconds(1))) {
    log().Essentialf("[1/4] Starting Ollama service for model pull\n");
    log().Detailf("Ollama service is not running; starting: ollama serve\n");
    auto stop = r_.StartServer({"ollama-serve"}, serverEnv_);
    if (!stop)
      return core::fail(
          core::wrap(stop.error(), "failed to start Ollama server for pulling model"));
    StopFunc service = *stop;
    // The stop is followed by two seconds under the background context, so cancelling the run does
    // not cut that pause short.
    ollamaGuard.arm([this, service] {
      (void)service();
      o_.sleep(core::Context::background(), std::chrono::seconds(2));
    });
    // This wait follows the run's context, so a cancelled run need not sit through the three
    // seconds.
    o_.sleep(ctx(), std::chrono::seconds(3));
  }

  if (in_.PullModel) {
    if (!r_.PullModel) {
      return core::fail(core::Error("model pull requested but puller is not configured"));
    }
    log().Essentialf("[1/4] Downloading {} from {}\n", in_.Model.ID, in_.ModelSource);
    auto pulled = r_.PullModel(in_);
    if (!pulled) return core::fail(core::wrap(pulled.error(), "pull model"));
    in_.ModelPullCommand = *pulled;
    // Armed after the pull has succeeded, so a cache is not removed for a failed download, and
    // from here on it is cleaned on failure paths too.
    if (in_.ManageModelCache && in_.CachePolicy == CachePolicy::AfterBench) {
      cacheGuard.arm([this] {
        if (auto st = cleanModelCache(in_)) {
          log().Essentialf("[SYSTEM] Removed model cache for {} after benchmark\n", in_.Model.ID);
        } else {
          log().Essentialf("[!] Failed to clean model cache for {}: {}\n", in_.Model.ID,
                           st.error().message());
        }
      });
    }
  }
  return {};
}

// Settles what the profile loop needs: engine version, listen address, parallel plan and profiles.
// The address comes before the probe, which starts servers on it, and the plan comes before the
// profiles, which are built from the input that holds it.
core::Status BenchmarkRun::planServer() {
  if (in_.EngineVersion.empty() && r_.DetectEngineVersion) {
    in_.EngineVersion = r_.DetectEngineVersion(std::string(domain::engineExecutable(kind_)));
  }
  // Ollama is left out because it is reached at its own fixed address and not at the managed one.
  if (managed_ && kind_ != domain::EngineKind::Ollama && r_.ResolveServerAddr) {
    auto chosen = r_.ResolveServerAddr(std::string(kDefaultManagedAddr));
    if (!chosen) {
      return core::fail(core::wrap(chosen.error(), "select managed inference server address"));
    }
    if (*chosen != kDefaultManagedAddr) {
      log().Essentialf(
          "[SYSTEM] {} is already in use; using {} for the managed benchmark server. The "
          "existing service will remain running and may consume GPU memory.\n",
          kDefaultManagedAddr, *chosen);
    }
    addr_ = *chosen;
  }

  configPath_ = findModelConfigPath(in_, argsEnv_);
  if (managed_ && kind_ == domain::EngineKind::VLLM && in_.AdaptiveGPUCount && !in_.QuickTest) {
    // Several plans are worth a probe, a single one is taken without measuring, and none leaves
    // the selection unset.
    auto plans = adaptiveVLLMParallelPlans(configPath_, in_, argsEnv_);
    if (plans.size() > 1) {
      ProbeEnv probe;
      probe.args = argsEnv_;
      probe.ports = portWaiter();
      auto chosen = probeVLLMParallelPlans(r_, addr_, configPath_, plans, in_, probe);
      if (!chosen) {
        // Cancellation must not pass for a failed probe, or the run would go on to tuning after
        // being told to stop.
        if (auto e = ctx().err()) return core::fail(*e);
        log().Essentialf("[!] Parallel probe failed: {}; falling back to adaptive vLLM tuning\n",
                         chosen.error().message());
      } else if (*chosen) {
        in_.SelectedParallelPlan = **chosen;
      }
    } else if (plans.size() == 1) {
      in_.SelectedParallelPlan = plans.front();
    }
  }

  // A non-empty name marks a server whose arguments are not tuned here. It then gets one profile
  // that carries no more than this name.
  const std::string fixedName = custom_                               ? "Custom Engine Command"
                                : existing_                           ? "Existing Endpoint"
                                : kind_ == domain::EngineKind::Ollama ? "Ollama Default Service"
                                                                      : "";
  const int maxContext = fit::ModelMaxContextLen(configPath_, in_.Model);
  if (!fixedName.empty()) {
    serverConfig fixed;
    fixed.Name = fixedName;
    profiles_ = {fixed};
  } else {
    log().Detailf("[DETAIL] Model-supported maximum context from {}: {} tokens\n",
                  configPath_.empty() ? "registry metadata" : configPath_, maxContext);
    profiles_ = buildTuningConfigs(in_.EngineName, configPath_, in_, argsEnv_);
  }
  // A quick test replaces the list built above with one profile. For a server with a fixed name
  // that means a limit of one concurrent request; for the others the profile is built from the
  // engine name and the maximum context.
  if (in_.QuickTest) {
    if (!fixedName.empty()) {
      serverConfig quick;
      quick.Name = std::string(kQuickTestProfileName);
      quick.MaxConcurrency = 1;
      profiles_ = {quick};
    } else {
      profiles_ = {quickTestConfig(in_.EngineName, maxContext)};
    }
  }
  adaptArgsToInstalledEngine();
  return {};
}

// Starts vLLM with up to three attempts, lowering the GPU memory fraction when the server reports
// too little memory, and waits for readiness itself because a rejection may show only then. An
// empty optional skips the profile; an error returned from here ends the whole run.
core::Result<std::optional<StartedServer>> BenchmarkRun::startVLLM(const serverConfig& profile) {
  const std::string exe(domain::engineExecutable(domain::EngineKind::VLLM));
  std::vector<std::string> args = buildVLLMServeArgsWithCustom(addr_, profile.Args, in_, argsEnv_);
  // Empty when the arguments carry no fraction. The memory check is then left out, and a failed
  // start is not retried, because there is nothing to lower.
  const std::optional<double> requested = gpuUtilizationFromArgs(args);
  std::optional<double> fraction = requested;

  if (r_.ProbeGPUMemory && requested) {
    if (auto mem = r_.ProbeGPUMemory(ctx())) {
      int tp = core::intFlagValue(args, "--tensor-parallel-size", 1);
      if (tp < 1) tp = 1;
      // The share of the weights each GPU must hold: 28 GiB with a tensor parallel size of 2 gives
      // 14 GiB. The clamp above keeps a size of zero from reaching the division.
      const double weights =
          static_cast<double>(modelSizeForInput(in_).Bytes) / (1024.0 * 1024 * 1024) / tp;
      // Three percent of the card, but at least 1 GiB: a 24 GiB card would give 0.72 and gets 1.0,
      // an 80 GiB card gets 2.4. With 14 GiB of weights that larger card needs 16.4 GiB free, so
      // 15 GiB free fails the test below.
      const double reserve = std::max(1.0, 0.03 * mem->TotalGiB);
      if (mem->FreeGiB < reserve + weights) {
        // With adaptive GPU counts a later profile may spread the weights over more cards, so this
        // one is skipped. Otherwise the error stops the run before a start that cannot hold the
        // model.
        if (in_.AdaptiveGPUCount && profile.GPUCount > 0) {
          log().Essentialf(
              "[SYSTEM] TP{} does not fit current free GPU memory; trying a larger GPU count.\n",
              tp);
          return std::optional<StartedServer>();
        }
        return core::fail(core::errorf(
            "{} has only {:.2f} GiB free, but model weights require at least {:.2f} GiB per GPU "
            "across tensor parallel size {}; stop other GPU processes or services before smart "
            "bench",
            mem->Device, mem->FreeGiB, weights, tp));
      }
      auto plan = planVLLMGPUUtilizationRetries(*requested, mem->FreeGiB, mem->TotalGiB);
      if (!plan) return core::fail(core::wrap(plan.error(), "{}", mem->Device));
      // The plan is followed here only when it lowers the requested fraction; free memory does not
      // raise it.
      if (!plan->empty() && *requested > plan->front()) {
        log().Essentialf(
            "[SYSTEM] {} has {:.2f}/{:.2f} GiB free; lowering --gpu-memory-utilization from "
            "{:.2f} to {:.2f} before startup.\n",
            mem->Device, mem->FreeGiB, mem->TotalGiB, *requested, plan->front());
        fraction = plan->front();
      }
    }
  }

  core::Error last("vLLM server did not start");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Claimed anew for every attempt, because the server that just failed may have left its port
    // unbindable.
    if (auto claimed = claimServerPort(); !claimed) {
      last = claimed.error();
      break;
    }
    // The claim may have moved the address, so the arguments are rewritten before the start and
    // the endpoint below is built from the same value.
    args = withListenAddress(std::move(args), addr_);
    if (fraction) args = setGPUUtilizationArg(args, *fraction);
    log().Detailf("[DETAIL] Starting vLLM server with args: {}\n", core::formatList(args));
    auto stop = r_.StartServer(args, serverEnv_);
    StopFunc started;
    if (stop) {
      started = *stop;
      auto watch = watchStarted();
      auto ready = waitReady("http://" + addr_ + "/v1", true, watch, engineStart(args));
      if (ready) {
        std::vector<std::string> command = {exe};
        command.insert(command.end(), args.begin(), args.end());
        return std::optional<StartedServer>(
            StartedServer{started, command, "http://" + addr_ + "/v1", true, watch});
      }
      last = ready.error();
    } else {
      last = stop.error();
    }
    // The reason for a refused start may stand in the server's output and not in the error, so
    // both are searched. The output is read before the server is stopped.
    std::string text = last.message();
    if (r_.LastServerOutput) text += "\n" + r_.LastServerOutput();
    auto rejection = parseVLLMStartupMemoryError(text);
    // Stopping comes before the cancellation check, so a cancelled run does not leave the failed
    // server behind. If the start itself failed, the stop function is empty and nothing happens.
    stopServer(started);
    if (auto e = ctx().err()) return core::fail(*e);
    if (!rejection || !fraction) break;
    // Plans again from the memory figures in the server's own message, which are newer than those
    // probed before the start.
    auto plan = planVLLMGPUUtilizationRetries(*fraction, rejection->freeGiB, rejection->totalGiB);
    if (!plan) return core::fail(core::wrap(plan.error(), "{}", rejection->device));
    std::optional<double> next;
    for (double f : *plan) {
      // Takes the first step that is really lower. From 0.90 with a plan of 0.90 and 0.85, the
      // first fails the test against 0.899 and 0.85 is chosen, so a rejected setting is not tried
      // twice.
      if (f < *fraction - 0.001) {
        next = f;
        break;
      }
    }
    // After the third attempt there is no further start, so the retry message is not logged
    // either.
    if (!next || attempt == 3) break;
    log().Essentialf(
        "[SYSTEM] vLLM startup rejected GPU utilization {:.2f} on {} ({:.2f}/{:.2f} GiB free); "
        "retrying this profile with {:.2f}.\n",
        *fraction, rejection->device, rejection->freeGiB, rejection->totalGiB, *next);
    fraction = next;
  }
  log().Essentialf("[!] Failed to start vLLM server: {}; skipping profile\n", last.message());
  if (isResourceExhaustion(last)) {
    log().Essentialln("[SYSTEM] Memory limit reached; trying the next profile");
  }
  return std::optional<StartedServer>();
}

// Brings up the server for one profile by the route its kind calls for. An empty optional means
// the profile is skipped, and an error, which only the vLLM route returns, ends the run. Apart
// from vLLM, readiness is left to the caller.
core::Result<std::optional<StartedServer>> BenchmarkRun::startProfile(const serverConfig& profile) {
  const auto skip = std::optional<StartedServer>();
  if (custom_) {
    auto stop = r_.StartCustomServer(in_.EngineCommand);
    if (!stop) {
      log().Essentialf("[!] Failed to start custom server: {}; skipping profile\n",
                       stop.error().message());
      return skip;
    }
    // The user's own command may hand its server to a daemon and exit: its
    // shell's exit says nothing about the server, so it is not watched.
    return std::optional<StartedServer>(
        StartedServer{*stop, {"sh", "-c", in_.EngineCommand}, in_.Endpoint, true, std::nullopt});
  }
  // No stop function and no command: the endpoint belongs to someone else, and the profile's end
  // must leave it running.
  if (existing_)
    return std::optional<StartedServer>(StartedServer{{}, {}, in_.Endpoint, false, std::nullopt});
  const std::string exe(domain::engineExecutable(kind_));
  if (kind_ == domain::EngineKind::Ollama) {
    // Describes a service that is already up; the fields change below only if this run has to
    // start one.
    StartedServer s{{}, {}, std::string(kOllamaEndpoint), false, std::nullopt};
    if (!dial(kOllamaHost, kOllamaPort, std::chrono::seconds(1))) {
      log().Detailf("[DETAIL] Ollama service is not running; starting: ollama serve\n");
      auto stop = r_.StartServer({"ollama-serve"}, serverEnv_);
      if (!stop) {
        log().Essentialf("[!] Failed to start Ollama server: {}; skipping profile\n",
                         stop.error().message());
        return skip;
      }
      o_.sleep(ctx(), std::chrono::seconds(3));
      s.stop = *stop;
      s.command = {exe, "serve"};
      s.startedProcess = true;
    }
    const std::string name = mapToOllamaModel(in_.Model.ID);
    log().Detailf("[DETAIL] Loading Ollama model: {}\n", name);
    // The outcome of this command is not examined here; whether the service is usable is decided
    // by the readiness check that follows in run().
    core::Command load;
    load.program = exe;
    load.args = {"run", name, ""};
    (void)core::run(ctx(), load);
    return std::optional<StartedServer>(std::move(s));
  }
  if (kind_ == domain::EngineKind::VLLM) return startVLLM(profile);

  const bool llama = kind_ == domain::EngineKind::LlamaCpp;
  const std::string label = llama ? "llama.cpp" : "SGLang";
  if (auto claimed = claimServerPort(); !claimed) {
    log().Essentialf("[!] Failed to start {} server: {}; skipping profile\n", label,
                     claimed.error().message());
    return skip;
  }
  // Built after the claim, which may have changed addr_; arguments made earlier could name a port
  // the engine cannot bind.
  const std::vector<std::string> args =
      llama ? buildLlamaCppServeArgs(addr_, profile.Args, in_)
            : buildSGLangServeArgsWithCustom(addr_, profile.Args, in_, argsEnv_);
  std::vector<std::string> command = {exe};
  command.insert(command.end(), args.begin(), args.end());
  log().Detailf("[DETAIL] Starting {} server with args: {}\n", label, core::formatList(args));
  auto stop = r_.StartServer(args, serverEnv_);
  if (!stop) {
    log().Essentialf("[!] Failed to start {} server: {}; skipping profile\n", label,
                     stop.error().message());
    if (isResourceExhaustion(stop.error())) {
      log().Essentialln("[SYSTEM] Memory limit reached; trying the next profile");
    }
    return skip;
  }
  return std::optional<StartedServer>(
      StartedServer{*stop, command, "http://" + addr_ + "/v1", true, watchStarted()});
}

// Repeats the winning configuration on a freshly started server and goes down through lower
// measured concurrencies until one completes without a failed request. Each try is recorded as a
// trial, and the first good one replaces the winner's metrics. A server that cannot be restarted
// ends the validation at once.
core::Status BenchmarkRun::validateWinner() {
  std::vector<int> candidates = {winner_.Concurrency};
  std::vector<int> lower;
  for (const auto& t : trials_) {
    // Fallbacks come from the winning profile's coarse trials that succeeded within the limits, so
    // the other levels are not retried.
    if (t.Profile != winnerProfile_ || t.Phase != "coarse" || !t.Success || !t.MeetsSLO) continue;
    const int c = t.Benchmark.Concurrency;
    if (c < winner_.Concurrency) lower.push_back(c);
  }
  // Highest first, to give up as little load as possible. With a winner at 16 and coarse trials at
  // 32, 8, 4 and 8, the candidates become 16, 8, 4: 32 is not lower, and the second 8 is dropped
  // below.
  std::sort(lower.begin(), lower.end(), std::greater<>());
  for (int c : lower) {
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) {
      candidates.push_back(c);
    }
  }

  core::Error last;
  for (int c : candidates) {
    log().Essentialf("[3/4] Validating winner at concurrency {}\n", c);
    StopFunc stop;
    bool started = false;
    std::vector<std::string> args;
    if (!custom_ && !existing_ && kind_ != domain::EngineKind::Ollama) {
      if (auto claimed = claimServerPort(); !claimed) {
        return core::fail(core::wrap(claimed.error(), "restart winning configuration"));
      }
      // The winner measured at another port restarts where the engine can bind.
      args = withListenAddress(
          std::vector<std::string>(winnerCommand_.begin() + (winnerCommand_.empty() ? 0 : 1),
                                   winnerCommand_.end()),
          addr_);
      // Keeps the executable in front of the rewritten arguments; the size tests here and above
      // keep an empty command from being read past its end.
      std::vector<std::string> command(winnerCommand_.begin(),
                                       winnerCommand_.begin() + (winnerCommand_.empty() ? 0 : 1));
      command.insert(command.end(), args.begin(), args.end());
      // The stored command and endpoint follow the restart, because run() copies them into the
      // result and they should describe the server that was validated.
      winnerCommand_ = std::move(command);
      winnerEndpoint_ = "http://" + addr_ + "/v1";
    }
    if (custom_) {
      auto s = r_.StartCustomServer(in_.EngineCommand);
      if (!s) return core::fail(core::wrap(s.error(), "restart winning configuration"));
      stop = *s;
      started = true;
    } else if (existing_) {
    } else if (kind_ == domain::EngineKind::Ollama) {
      // An empty command means the service was already running during the search, so it is
      // measured again without a restart.
      if (!winnerCommand_.empty()) {
        auto s = r_.StartServer({"ollama-serve"}, serverEnv_);
        if (!s) return core::fail(core::wrap(s.error(), "restart winning configuration"));
        stop = *s;
        started = true;
      }
    } else {
      auto s = r_.StartServer(args, serverEnv_);
      if (!s) return core::fail(core::wrap(s.error(), "restart winning configuration"));
      stop = *s;
      started = true;
    }
    std::optional<serverExitWatch> watch;
    if (started) {
      // A custom command is not watched, for the same reason as in startProfile: its shell may
      // exit while the server lives on.
      if (!custom_) watch = watchStarted();
      if (auto ready =
              waitReady(winnerEndpoint_, true, watch, custom_ ? EngineStart{} : engineStart(args));
          !ready) {
        stopServer(stop);
        // Returned without trying a lower candidate: concurrency is no part of the start, so the
        // next one would restart the same command.
        return core::fail(
            core::wrap(ready.error(), "winning configuration failed to become ready"));
      }
    }

    // A single run at exactly this concurrency, with the search switched off on a copy so that the
    // shared input keeps its own setting.
    Input run = in_;
    run.SearchMode = false;
    run.Metrics.Concurrency = c;
    auto done = log().Progress(workloadProgressLabel("validation", c, winnerCommand_));
    ServerScope scope(ctx(), watch);
    auto m = watchedWorkload(scope)(winnerEndpoint_, run);
    done();
    // Stopped before the result is judged, so success, failure and cancellation below all leave
    // with the server down.
    stopServer(stop);
    Metrics measured = m ? *m : Metrics{};
    // Set by hand because a failed run leaves default metrics, and the trial must still show which
    // concurrency was tried.
    measured.Concurrency = c;
    std::optional<core::Error> err;
    if (!m) {
      err = m.error();
    } else if (m->FailedRequests > 0) {
      // The successful count is used when there is one, else the repetitions. Ten successes and
      // two failures read as 2 of 12.
      const int ok = m->SuccessfulRequests > 0 ? m->SuccessfulRequests : m->Repetitions;
      err = core::errorf("{} of {} validation requests failed", m->FailedRequests,
                         ok + m->FailedRequests);
    }
    record(winnerProfile_, "validation", winnerCommand_, err, measured);
    if (!err) {
      winner_ = measured;
      winner_.WinnerValidated = true;
      // Missing the latency limits does not reject the candidate: its requests all completed, so
      // it is reported with the miss and no lower level is tried.
      if (violatesSLO(measured, in_)) {
        logSLOViolation(measured, in_);
        log().Essentialf("[SYSTEM] Reporting concurrency {} with its measured SLO miss\n", c);
      }
      return {};
    }
    if (auto e = ctx().err()) return core::fail(*e);
    log().Essentialf(
        "[!] Validation failed at concurrency {}: {}; retrying a lower measured concurrency\n", c,
        err->message());
    last = *err;
  }
  return core::fail(core::wrap(last, "validate measured concurrencies"));
}

// Drives the whole run and owns the cleanup guards. A profile that cannot start, become ready or
// be measured gives way to the next; cancellation is checked between steps and returned as the
// context's own error, so it is not mistaken for a failed profile.
core::Result<result::BenchmarkResult> BenchmarkRun::run() {
  if (auto st = prepare(); !st) return core::fail(st.error());
  // Declared in this order so that the cache is cleaned before the Ollama
  // service started for the download is stopped.
  core::ScopeGuard ollamaGuard;
  core::ScopeGuard cacheGuard;
  if (auto st = provision(ollamaGuard, cacheGuard); !st) return core::fail(st.error());
  if (auto st = planServer(); !st) return core::fail(st.error());
  in_.SearchMode = searchMode(in_);

  const size_t n = profiles_.size();
  for (size_t k = 0; k < n; ++k) {
    const serverConfig& profile = profiles_[k];
    if (auto e = ctx().err()) return core::fail(*e);
    log().Essentialf("[2/4] Profile {}/{}: {}\n", k + 1, n, profile.Name);
    log().Detailf("[DETAIL] Configuration: {}\n",
                  profile.MaxConcurrency > 0
                      ? fmt::format("{} (max concurrency {})", profile.Name, profile.MaxConcurrency)
                      : profile.Name + " (automatic concurrency limit)");
    const bool rates = openLoop(in_);
    // A rate sweep does not search over concurrency, so it gets no levels.
    const std::vector<int> levels =
        rates ? std::vector<int>{} : coarseConcurrencyLevels(profile, in_);

    auto started = startProfile(profile);
    if (!started) return core::fail(started.error());
    if (!*started) continue;
    StartedServer server = std::move(**started);
    // Every way out of this profile stops what it started.
    core::ScopeGuard stopGuard;
    // Also runs on continue, so the previous server is down before the next profile claims the
    // port.
    stopGuard.arm([this, stop = server.stop] { stopServer(stop); });

    // A managed vLLM server was already awaited inside startVLLM; the others are polled here.
    if (kind_ != domain::EngineKind::VLLM || custom_ || existing_) {
      // Drops the executable, since engineStart takes the arguments alone and adds the name
      // itself.
      const std::vector<std::string> started(
          server.command.begin() + (server.command.empty() ? 0 : 1), server.command.end());
      if (auto ready = waitReady(server.endpoint, server.startedProcess, server.watch,
                                 custom_ ? EngineStart{} : engineStart(started));
          !ready) {
        if (auto e = ctx().err()) return core::fail(*e);
        log().Essentialf("[!] Model failed to become ready: {}; skipping profile\n",
                         ready.error().message());
        checkAndLogRuntimeCompilationErrors(ready.error(),
                                            r_.Stderr ? *r_.Stderr : core::nullStream());
        continue;
      }
    }

    Input searchInput = in_;
    searchInput.StartCommand = server.command;
    // Marks where this profile's trials begin, so that a crash can void them without touching
    // those of earlier profiles.
    const size_t firstTrial = trials_.size();
    auto recorder = [&](std::string_view phase, const std::optional<core::Error>& err,
                        const Metrics& m) { record(profile.Name, phase, server.command, err, m); };
    // Declared after the stop guard and so destroyed before it: the exit callback is gone by the
    // time the server is stopped on purpose.
    ServerScope scope(ctx(), server.startedProcess ? server.watch : std::nullopt);
    searchInput.Ctx = scope.ctx();
    auto outcome =
        rates ? searchProfileRates(server.endpoint, watchedWorkload(scope), searchInput, recorder)
              : searchProfileConcurrency(server.endpoint, levels, watchedWorkload(scope),
                                         searchInput, recorder);
    if (auto e = ctx().err()) return core::fail(*e);
    if (auto exit = scope.exited()) {
      // Whatever this start measured may have come from a server that was not
      // ours: the profile failed, and none of its trials counts.
      const core::Error ended = serverEndedDuringWorkload(*exit);
      for (size_t i = firstTrial; i < trials_.size(); ++i) {
        trials_[i].Success = false;
        // An error a trial already carries is kept, as it says more than the general message about
        // the exit.
        if (trials_[i].Error.empty()) trials_[i].Error = ended.message();
      }
      log().Essentialf("[!] {}; skipping profile\n", ended.message());
      continue;
    }
    if (!outcome) return core::fail(outcome.error());
    if (outcome->warmUpFailed || !outcome->best) continue;
    const Metrics& best = *outcome->best;
    const double score = measurementScore(best);
    // An equal score keeps the earlier profile: with scores of 40, 55 and 55 the second one wins.
    if (score > winnerScore_ || winnerScore_ == 0) {
      winner_ = best;
      winnerScore_ = score;
      winnerCommand_ = server.command;
      winnerEndpoint_ = server.endpoint;
      winnerProfile_ = profile.Name;
    }
  }

  // A run interrupted during its last profile is cancelled, not failed.
  if (auto e = ctx().err()) return core::fail(*e);
  // Zero throughput is also what the untouched default metrics hold, so this catches a loop in
  // which no profile produced a measurement.
  if (winner_.TokensPerSecond == 0) {
    return core::fail(core::Error("all sweeping configurations failed"));
  }
  // Validation may settle on a lower concurrency and overwrite the winner. This copy still
  // identifies the trial that won the search, which is the one to mark as selected.
  const Metrics beforeValidation = winner_;
  // Each rate was a run of its own at a load no concurrency reproduces.
  if (validatesWinner(in_) && !openLoop(in_)) {
    if (auto st = validateWinner(); !st) return core::fail(st.error());
  }
  // A winner some of whose requests failed says so where it is announced.
  std::string failed;
  if (winner_.FailedRequests > 0) {
    // The total adds failures to repetitions: 3 failed beside 97 repetitions reads as 3 of 100.
    failed = fmt::format(" ({} of {} requests failed)", winner_.FailedRequests,
                         winner_.FailedRequests + winner_.Repetitions);
  }
  if (winner_.OfferedRequestRate > 0) {
    log().Essentialf("[4/4] Complete: {:.2f} tokens/s at {:g} requests/s offered{}{}\n",
                     winner_.TokensPerSecond, winner_.OfferedRequestRate, failed,
                     result::serverCountersSuffix(winner_));
  } else {
    log().Essentialf("[4/4] Complete: {:.2f} tokens/s at concurrency {}{}{}\n",
                     winner_.TokensPerSecond, winner_.Concurrency, failed,
                     result::serverCountersSuffix(winner_));
  }

  // Written back to the input before the evidence is gathered and the result built, since both
  // work from it.
  in_.Metrics = winner_;
  in_.StartCommand = winnerCommand_;
  in_.Endpoint = winnerEndpoint_;
  for (auto& t : trials_) {
    // Validation trials are left out, and concurrency, offered rate and score must all agree, so
    // that other trials of the same profile are not marked with it.
    t.Selected = t.Phase != "validation" && t.Profile == winnerProfile_ && t.Success &&
                 t.MeetsSLO && t.Benchmark.Concurrency == beforeValidation.Concurrency &&
                 t.Benchmark.OfferedRequestRate == beforeValidation.OfferedRequestRate &&
                 t.SelectionScore == measurementScore(beforeValidation);
  }
  in_.BenchmarkResults = trials_;

  // Missing evidence costs a log line and not the result, because the measurements are already
  // complete.
  if (auto st = populateReproducibilityEvidence(ctx(), &in_, r_.LookPath,
                                                HubWebBases::fromSettings(r_.Settings));
      !st) {
    log().Essentialf("[!] Reproducibility evidence incomplete: {}\n", st.error().message());
  }
  return BuildResult(in_);
}

}  // namespace

RunOptions defaultRunOptions() {
  RunOptions o;
  o.dial = [](const std::string& host, int port, std::chrono::milliseconds timeout) {
    return checkHubConnectivity(host, port, timeout);
  };
  // Waiting on the context lets a cancellation end the sleep early; callers that need the full
  // pause pass the background context.
  o.sleep = [](const core::Context& ctx, std::chrono::milliseconds d) { ctx.waitFor(d); };
  o.portFree = defaultPortWaiter().canListen;
  o.scanHost = [] { return hardware::ScanHost(); };
  return o;
}

core::Result<result::BenchmarkResult> Run(const Runner& r, const Input& in) {
  return Run(r, in, defaultRunOptions());
}

core::Result<result::BenchmarkResult> Run(const Runner& r, const Input& given,
                                          const RunOptions& options) {
  // Copied because the log writer may be filled in below, while the caller's input is const.
  Input in = given;
  if (r.ConfigureLogging) r.ConfigureLogging(in.LogMode, in.LogWriter);
  // The runner's error stream stands in for a missing writer, and a null stream for a missing
  // runner stream, so logging needs no further null checks.
  if (in.LogWriter == nullptr) in.LogWriter = r.Stderr != nullptr ? r.Stderr : &core::nullStream();
  RunOptions o = options;
  const RunOptions defaults = defaultRunOptions();
  // Filled in one by one, so a caller may replace a single callback and keep the defaults for the
  // rest. BenchmarkRun calls dial and sleep without testing them, so they must be set by now.
  if (!o.dial) o.dial = defaults.dial;
  if (!o.sleep) o.sleep = defaults.sleep;
  if (!o.portFree) o.portFree = defaults.portFree;
  if (!o.scanHost) o.scanHost = defaults.scanHost;
  // The run refers to the local options, which live until run() has returned.
  BenchmarkRun run(r, in, o);
  return run.run();
}

}  // namespace korvanta::bench
