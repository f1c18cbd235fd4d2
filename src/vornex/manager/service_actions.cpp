// Enabling, starting, stopping and querying the services through the
// platform's service manager (the command line's start, stop, restart and
// status sequences are vornex/service_commands.h's), and the journal on Linux.
#include <sstream>
#include <string>

#include "core/process.h"
#include "core/strings.h"
#include "vornex/detail.h"
#include "vornex/manager/manager.h"
#include "vornex/service_commands.h"
#include "vornex/service_definitions.h"

namespace korvanta::vornex {
namespace {

using Args = std::vector<std::string>;

// Makes an owned copy, because the argument lists hold std::string and the unit, label and task
// names arrive as views.
std::string str(std::string_view s) { return std::string(s); }

// Runs each argument list in order; the first failure ends the sequence.
core::Status runAll(const vornexManager& m, std::ostream& w, const std::string& tool,
                    const std::vector<Args>& steps) {
  for (const auto& args : steps) {
    if (auto st = m.run(w, tool, args); !st) return st;
  }
  return {};
}

// Whether the service behind unit (Linux), label (macOS) or task (Windows)
// reports itself running.
bool serviceRunning(const vornexManager& m, std::string_view unit, std::string_view label,
                    std::string_view task) {
  // A failed environment check counts as not running, so the plain bool cannot tell a missing
  // service tool from a stopped service.
  auto tool = m.checkEnvironment();
  if (!tool) return false;
  if (m.goos == "linux") {
    // A stream without a buffer drops what is written to it; systemctl's exit status alone is the
    // answer, zero for an active unit.
    std::ostream discard(nullptr);
    return m.run(discard, *tool, {"is-active", "--quiet", str(unit)}).has_value();
  }
  std::ostringstream out;
  if (m.goos == "darwin") {
    // launchctl print also succeeds for a loaded job that has no process, so the lower-cased text
    // decides. "state = not running" does not match the first pattern.
    auto domain = m.launchdDomain();
    if (!domain || !m.run(out, *tool, {"print", *domain + "/" + str(label)})) return false;
    std::string text = core::toLower(out.str());
    return core::contains(text, "state = running") || core::contains(text, "pid = ");
  }
  if (m.goos == "windows") {
    // The query succeeds for a task that exists, running or not, so the listing itself has to be
    // searched.
    if (!m.run(out, *tool, {"/Query", "/TN", str(task), "/FO", "LIST"})) return false;
    return core::contains(core::toLower(out.str()), "running");
  }
  return false;
}

}  // namespace

// Puts the definitions already written at connectorServicePath and modelServicePath into effect
// and starts the services. The restart flag matters only on Linux; macOS and Windows replace the
// registration either way. Steps done before a failure are not undone.
core::Status vornexManager::activateServices(std::ostream& w, const std::string& tool, bool restart,
                                             bool withModel) const {
  if (goos == "linux") {
    // systemd works from its loaded copy of the unit files; without the reload the next command
    // would act on the old definitions.
    if (auto st = run(w, tool, {"daemon-reload"}); !st) return st;
    // Gives either "restart" or "enable --now" followed by the units. Enabling also links them
    // into boot, while a restart leaves that setting as it is.
    Args args = {restart ? "restart" : "enable"};
    if (!restart) args.push_back("--now");
    if (withModel) args.push_back(str(kModelUnit));
    args.push_back(str(kConnectorUnit));
    auto st = run(w, tool, args);
    if (st || !withModel) return st;
    // The log excerpt is only an aid, so its own result is dropped and the error returned below
    // stays the one from systemctl.
    w << "\n[!] Managed vLLM service failed. Recent model-service logs:\n";
    (void)run(w, "journalctl", {"-u", str(kModelUnit), "-n", "200", "--no-pager"});
    return core::fail(detail::wrapAround(
        st.error(), "",
        fmt::format("\nInspect vLLM logs: journalctl -u {} -n 200 --no-pager\nInspect service "
                    "state: systemctl status {} {} --no-pager --full",
                    kModelUnit, kModelUnit, kConnectorUnit)));
  }
  if (goos == "darwin") {
    auto domain = launchdDomain();
    if (!domain) return core::fail(domain.error());
    // launchd refuses to bootstrap a job that is still loaded, so the old one is booted out first.
    // On a first install there is nothing to remove, and that expected failure is hidden and
    // ignored.
    std::ostream discard(nullptr);
    (void)run(discard, tool, {"bootout", *domain, connectorServicePath});
    // The connector goes down first and comes up last, so it is not loaded while its model service
    // is being replaced.
    if (withModel) {
      (void)run(discard, tool, {"bootout", *domain, modelServicePath});
      // A failure here leaves the connector booted out, because the return skips its bootstrap.
      if (auto st = run(w, tool, {"bootstrap", *domain, modelServicePath}); !st) return st;
    }
    return run(w, tool, {"bootstrap", *domain, connectorServicePath});
  }
  if (goos == "windows") {
    // /F overwrites an existing task without asking, which lets an install be repeated. LIMITED
    // runs the script with the user's ordinary rights.
    auto create = [&](std::string_view task, const std::string& script) -> Args {
      return {"/Create", "/F",      "/SC", "ONLOGON",
              "/TN",     str(task), "/TR", scheduledTaskRun(script),
              "/RL",     "LIMITED"};
    };
    // With a model the order is create model, create connector, run model, run connector. Both
    // tasks exist before either runs, so a failed creation starts nothing.
    std::vector<Args> steps;
    if (withModel) steps.push_back(create(kModelTask, modelServicePath));
    steps.push_back(create(kConnectorTask, connectorServicePath));
    // Creating an ONLOGON task does not start it; /Run brings it up now instead of at the next
    // logon.
    if (withModel) steps.push_back({"/Run", "/TN", str(kModelTask)});
    steps.push_back({"/Run", "/TN", str(kConnectorTask)});
    return runAll(*this, w, tool, steps);
  }
  return core::fail(core::errorf("Vornex service management does not support {}", goos));
}

// Takes the platform's command sequence from commandLineServiceCommands and runs it in order. The
// first failure of a command not marked bestEffort ends it, and earlier commands stay in effect.
core::Status vornexManager::runServiceAction(std::ostream& w, const std::string& tool,
                                             std::string_view action, bool withModel) const {
  auto commands = commandLineServiceCommands(goos, action, withModel, uid);
  if (!commands) return core::fail(commands.error());
  for (const ServiceCommand& c : *commands) {
    // A best-effort command may fail without ending the sequence, so its output is hidden as well.
    if (c.bestEffort) {
      std::ostream discard(nullptr);
      (void)run(discard, tool, c.args);
    } else if (auto st = run(w, tool, c.args); !st) {
      return st;
    }
  }
  return {};
}

core::Status vornexManager::service(std::ostream& w, std::string_view action) const {
  auto tool = checkEnvironment();
  if (!tool) return core::fail(tool.error());
  // Status only reads state, so it is open to users without root; the other actions must pass
  // requireRoot before a command runs.
  if (action != "status") {
    if (auto st = requireRoot(); !st) return st;
  }
  if (auto st = runServiceAction(w, *tool, action, hasManagedModelService()); !st) {
    // systemctl status exits 3 for a unit that is not running, after printing
    // its state: a stopped service is an answer, not a failure.
    if (action == "status" && goos == "linux") {
      // Only exit code 3 becomes success. Other codes, and errors that carry no ExitInfo, go on to
      // the wrapped failure below.
      if (auto exit = core::as<core::ExitInfo>(st.error()); exit && exit->exitCode == 3) return {};
    }
    return core::fail(core::wrap(st.error(), "Vornex service {} failed", action));
  }
  return {};
}

bool vornexManager::isServiceRunning() const {
  return serviceRunning(*this, kConnectorUnit, kConnectorLabel, kConnectorTask);
}

bool vornexManager::isModelServiceRunning() const {
  // Without a managed model service nothing here can be down, so the answer is true; ask
  // hasManagedModelService to learn whether one exists.
  if (!hasManagedModelService()) return true;
  return serviceRunning(*this, kModelUnit, kModelLabel, kModelTask);
}

// Builds one journalctl call. For "all" with a managed model it names both units, and journalctl
// merges their entries, so lines limits the two together and not each one.
core::Status vornexManager::logs(std::ostream& w, std::string_view which, int lines,
                                 bool follow) const {
  if (goos != "linux") {
    return core::fail(core::errorf(
        "service log viewing is currently available on Linux; use the native service manager on {}",
        goos));
  }
  if (auto tool = checkEnvironment(); !tool) return core::fail(tool.error());
  // Without a lookPath hook the path is empty, which the next test treats like a failed lookup.
  auto journalctl = lookPath ? lookPath("journalctl") : core::Result<std::string>(std::string());
  if (!journalctl || journalctl->empty()) {
    return core::fail(core::Error("journalctl is required to view Vornex logs"));
  }
  Args args;
  if (which == "all" || which == "model") {
    // "all" quietly leaves out a model service that is not installed, while asking for "model"
    // alone is an error.
    if (hasManagedModelService()) {
      args.insert(args.end(), {"-u", str(kModelUnit)});
    } else if (which == "model") {
      return core::fail(core::Error("managed model service is not installed"));
    }
  }
  if (which == "all" || which == "connector") args.insert(args.end(), {"-u", str(kConnectorUnit)});
  args.insert(args.end(), {"-n", std::to_string(lines), "--no-pager"});
  if (follow) args.push_back("--follow");
  return run(w, *journalctl, args);
}

}  // namespace korvanta::vornex
