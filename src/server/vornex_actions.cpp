// The panel's buttons: start and stop through the platform's service manager
// (the dashboard's sequences are vornex/service_commands.h's), install and
// upgrade through this program's own `vorn install`. One action runs at a
// time.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "core/secure_path.h"
#include "core/strings.h"
#include "server/vornex.h"
#include "vornex/service_commands.h"

namespace korvanta::server {

namespace {

bool blank(std::string_view s) { return core::trimView(s).empty(); }

// Pairs an error with the output gathered before it, so the panel can show both. Refusals that ran
// nothing pass an empty string.
vornexOutput failed(std::string output, core::Error err) {
  return {std::move(output), core::fail(std::move(err))};
}

// Holds the operation lock for one action; waiting ends with the context.
class OperationLock {
 public:
  // Shares ownership of the state, because the lock and its cancellation callback both reach it.
  explicit OperationLock(std::shared_ptr<vornexOperationState> state) : state_(std::move(state)) {}
  // A lock whose acquire failed has held_ false and leaves busy alone, because busy then belongs
  // to another action. Otherwise busy is cleared under the mutex and all waiters wake to test it
  // again; the first to get the mutex takes the turn.
  ~OperationLock() {
    if (!held_) return;
    std::lock_guard lock(state_->mu);
    state_->busy = false;
    state_->released.notify_all();
  }
  // A copy would carry held_ along, and two destructors would then clear busy for one acquisition.
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

  // Sleeps until busy is clear or the context is cancelled, then claims busy under the same mutex,
  // so two waiters cannot both see it free.
  core::Status acquire(const core::Context& ctx) {
    // The wake-up may run after the wait is over, so it holds the state itself.
    auto id = ctx.onDone([state = state_] {
      // Taking the mutex before notifying keeps the wake-up from falling between a waiter's test
      // of its condition and its sleep, where it would be lost.
      std::lock_guard lock(state->mu);
      state->released.notify_all();
    });
    std::unique_lock lock(state_->mu);
    state_->released.wait(lock, [&] { return !state_->busy || ctx.cancelled(); });
    // Decided by busy alone: if the lock came free as the context was cancelled, the action still
    // gets it.
    bool gotIt = !state_->busy;
    if (gotIt) state_->busy = held_ = true;
    // The callback takes this same mutex, so it is released before the callback is removed; a
    // removal that waited for a running callback would otherwise deadlock.
    lock.unlock();
    ctx.removeCallback(id);
    if (!gotIt) {
      return core::fail(core::wrap(ctx.err().value_or(core::Canceled()),
                                   "another Vornex action is still running"));
    }
    return {};
  }

 private:
  std::shared_ptr<vornexOperationState> state_;
  bool held_ = false;
};

// The model reference is a folder when it names one that exists or reads as
// a path; otherwise it is a hub repository ("Qwen/Qwen3-8B").
bool namesLocalFolder(std::string_view ref) {
  // The prefix tests need no disk, so "./models/x" counts as local even when nothing is there.
  // "Qwen/Qwen3-8B" has no such prefix and counts as local only if that relative path exists.
  return ref.starts_with('/') || ref.starts_with("./") || ref.starts_with("../") ||
         ref.starts_with('~') || core::isDirectory(std::string(ref)) ||
         core::isFile(std::string(ref));
}

// As root, the service written from this request runs vLLM as root with the
// model's code and files: both must be beyond other users' reach.
core::Status checkPathsForRoot(const vornexActionRequest& req) {
  auto check = [](std::string_view what, const std::string& path) -> core::Status {
    if (auto ok = core::checkRootOnlyPath(path); !ok) {
      return core::fail(core::errorf(
          "refusing {} {}: {}; a dashboard running as root uses only files that no other user "
          "can change",
          what, core::quote(path), ok.error().message()));
    }
    return {};
  };
  // Trimmed the same way as in installOrUpgrade, so the path checked here is the text that reaches
  // the command line. A blank field is skipped.
  if (std::string path = core::trim(req.VLLMPath); !path.empty()) {
    if (auto ok = check("vllmPath", path); !ok) return ok;
  }
  if (std::string ref = core::trim(req.ModelRef); !ref.empty() && namesLocalFolder(ref)) {
    if (auto ok = check("modelRef", ref); !ok) return ok;
  }
  return {};
}

}  // namespace

// Takes the lock, then tests platform, privileges, engine and paths before choosing the action,
// and holds the lock until the child commands have finished. Action names are compared exactly, so
// the caller must pass them trimmed and in lower case, as the route does.
vornexOutput systemVornexController::Action(const core::Context& ctx,
                                            const vornexActionRequest& req) {
  OperationLock lock(operationMu);
  if (auto ok = lock.acquire(ctx); !ok) return failed("", ok.error());
  if (goos != "linux" && goos != "darwin" && goos != "windows") {
    return failed("", core::Error("Vornex GUI management supports Linux, macOS, and Windows"));
  }
  // An unset euid counts as not being root, so on Linux the action is refused.
  if (goos == "linux" && (!euid || euid() != 0)) {
    return failed("", core::errorf("Vornex {} requires root privileges; restart the local GUI "
                                   "with sudo",
                                   req.Action));
  }
  if (!req.Engine.empty() && !core::equalFold(req.Engine, "vllm")) {
    return failed("", core::Error("Vornex currently supports vLLM as its only reasoning backend"));
  }
  // Applies on each supported platform when the effective user is root, and before the action is
  // chosen, so a start or stop request carrying a refused path fails too.
  if (euid && euid() == 0) {
    if (auto ok = checkPathsForRoot(req); !ok) return failed("", ok.error());
  }
  if (req.Action == "start" || req.Action == "stop") return serviceAction(ctx, req.Action);
  if (req.Action == "install" || req.Action == "upgrade") return installOrUpgrade(ctx, req);
  return failed("", core::errorf("unsupported Vornex action {}", core::quote(req.Action)));
}

vornexOutput systemVornexController::serviceAction(const core::Context& ctx,
                                                   std::string_view action) const {
  // Whether the model unit file exists is passed along, so the sequence can depend on there being
  // a managed model service.
  auto commands =
      vornex::dashboardServiceCommands(goos, action, core::isFile(modelUnitPath), userID);
  if (!commands) return failed("", commands.error());
  if (!run) return failed("", core::Error("the service command runner is not configured"));
  std::string output;
  // Commands run in order and the first failure ends the sequence. Earlier ones are not undone,
  // and the output returned includes that of the failed command.
  for (const std::vector<std::string>& args : commands->commands) {
    vornexOutput out = run(ctx, commands->tool, args);
    output += out.output;
    if (!out.ok()) {
      return failed(std::move(output),
                    core::wrap(out.status.error(), "{} {} failed", commands->tool, action));
    }
  }
  return {std::move(output), {}};
}

// Fills a copy of the request from the saved configuration and then the controller's own
// addresses, validates the result, and runs this program's executable with it.
vornexOutput systemVornexController::installOrUpgrade(const core::Context& ctx,
                                                      const vornexActionRequest& in) const {
  if (executable.empty()) return failed("", core::Error("cannot locate the Korvanta executable"));
  vornexActionRequest req = in;
  // An upgrade reads the saved configuration each time, an install only when one of these four
  // fields is missing. An install that gives all four but no server URL therefore takes the
  // controller's address below, not the saved one.
  if (req.Action == "upgrade" || blank(req.APIKey) || blank(req.WorkerName) ||
      blank(req.ModelName) || req.ModelPort <= 0) {
    // A failed read is not reported here; the fields stay as sent and go on to Validate.
    if (auto cfg = readConfig()) {
      if (blank(req.APIKey)) req.APIKey = cfg->APIKey;
      if (blank(req.WorkerName)) req.WorkerName = cfg->WorkerName;
      if (blank(req.ModelName)) req.ModelName = cfg->ModelName;
      if (req.ModelPort <= 0) req.ModelPort = cfg->ModelPort;
      if (blank(req.ServerURL)) req.ServerURL = cfg->ServerURL;
    }
  }
  if (blank(req.ServerURL)) req.ServerURL = serverURL;
  if (blank(req.ModelsURL)) req.ModelsURL = modelClient.ModelsURL;

  std::string mode = core::toLower(core::trim(req.ModelService));
  if (mode.empty()) {
    // With no unit file, an install on Linux gives "managed", while an install on macOS or an
    // upgrade on Linux gives "existing". A unit file gives "managed" in each case.
    bool managed = core::isFile(modelUnitPath) || (req.Action == "install" && goos == "linux");
    mode = managed ? "managed" : "existing";
  }
  if (mode != "managed" && mode != "existing") {
    return failed("", core::Error("model service must be managed or existing"));
  }
  vornex::Config cfg{req.ServerURL, req.APIKey, req.WorkerName, req.ModelName, req.ModelPort};
  if (auto ok = cfg.Validate(); !ok) {
    return failed("", core::wrap(ok.error(), "invalid Vornex configuration"));
  }

  // Option and value share one argument, so a value with spaces or a leading dash stays attached
  // to its option.
  std::vector<std::string> args = {
      "vorn",
      "install",
      "--model-service=" + mode,
      "--server-url=" + req.ServerURL,
      "--models-url=" + req.ModelsURL,
      "--worker-name=" + req.WorkerName,
      "--model-name=" + req.ModelName,
      "--model-port=" + std::to_string(req.ModelPort),
  };
  if (std::string ref = core::trim(req.ModelRef); !ref.empty())
    args.push_back("--model-ref=" + ref);
  if (std::string path = core::trim(req.VLLMPath); !path.empty()) {
    args.push_back("--vllm-path=" + path);
  }
  // The key stays off the command line, where any local user could read it.
  vornexEnv env = {{"VORN_API_KEY", req.APIKey}, {"VORNEX_API_KEY", req.APIKey}};
  if (!runWithEnv) return failed("", core::Error("Vorn environment runner is unavailable"));
  vornexOutput out = runWithEnv(ctx, env, executable, args);
  if (!out.ok()) {
    return failed(std::move(out.output),
                  core::wrap(out.status.error(), "Vorn {} failed", req.Action));
  }
  return out;
}

}  // namespace korvanta::server
