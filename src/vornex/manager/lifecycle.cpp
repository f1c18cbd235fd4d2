// Install, reconfigure, upgrade, status, uninstall and the client passthrough:
// the manager's operations that the connector subcommands wrap.
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "bench/default_runner.h"
#include "bench/engine/launch_args.h"
#include "bench/files/cache.h"
#include "core/files.h"
#include "core/strings.h"
#include "vornex/detail.h"
#include "vornex/manager/manager.h"
#include "vornex/manager/model_service.h"
#include "vornex/service_definitions.h"

namespace korvanta::vornex {
namespace {

namespace fs = std::filesystem;

// The error_code overload keeps exists from throwing; a path that cannot be examined counts as
// absent.
bool pathExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// Deletes path; a missing file is fine.
core::Status removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::fail(core::errorf("remove {}: {}", path, core::errnoText(ec.value())));
  }
  return {};
}

// remove_all treats a missing path as success, so an uninstall can be repeated after a partial
// one.
core::Status removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return core::fail(core::errorf("unlinkat {}: {}", path, core::errnoText(ec.value())));
  return {};
}

// Builds both definitions without writing them.
core::Status renderDefinitions(const vornexManager& m, const std::string& clientExecutable,
                               const std::optional<vornexModelService>& model,
                               const vornex::Config& cfg) {
  if (model) {
    auto text = m.modelServiceDefinition(model->Executable, model->Args, model->UseModelScope);
    if (!text) return core::fail(text.error());
  }
  auto text = m.connectorServiceDefinition(clientExecutable, model.has_value(), cfg);
  if (!text) return core::fail(text.error());
  return {};
}

// Writes the configuration and both definitions; hadModel says whether a
// managed model service existed before (it is removed when none is wanted).
core::Status writeServiceFiles(const vornexManager& m, std::ostream& w, const std::string& tool,
                               const std::string& clientExecutable,
                               const std::optional<vornexModelService>& model,
                               const vornex::Config& cfg, bool hadModel) {
  // Rendering first brings out a definition that cannot be built while the old files are still
  // untouched.
  if (auto st = renderDefinitions(m, clientExecutable, model, cfg); !st) return st;
  if (auto st = m.writeConfig(cfg); !st) return st;
  if (model) {
    if (auto st = m.writeModelService(model->Executable, model->Args, model->UseModelScope); !st) {
      return st;
    }
  } else if (hadModel) {
    if (auto st = m.removeManagedModelService(w, tool); !st) return st;
  }
  // Comes after the model service has been written or removed, since the connector's definition
  // depends on whether there is one.
  return m.writeConnectorService(clientExecutable, model.has_value(), cfg);
}

// Past this a definition is read as changed (ours are far smaller).
constexpr size_t kMaxDefinitionBytes = 4 << 20;

// The files a running service was started with; absent ones are nullopt.
struct ServiceFiles {
  // readServiceFiles fills these by position, so their order must match its initialiser.
  std::optional<std::string> config, connector, model;
};

std::optional<std::string> readIfPresent(const std::string& path) {
  if (!pathExists(path)) return std::nullopt;
  auto text = core::readFileLimited(path, kMaxDefinitionBytes);
  if (!text) return std::string();  // unreadable: compared as changed below
  return *text;
}

ServiceFiles readServiceFiles(const vornexManager& m) {
  return {readIfPresent(m.configPath), readIfPresent(m.connectorServicePath),
          readIfPresent(m.modelServicePath)};
}

// `enable --now` (and a scheduled task's /Run) leaves a running service as it
// is, so a service whose definition or configuration was rewritten with
// different contents (or whose client was reinstalled) is restarted when it
// was running; one that was not running has just been started from the new
// files. launchd's bootout and bootstrap already reload both.
core::Status restartChangedServices(const vornexManager& m, std::ostream& w,
                                    const std::string& tool, const ServiceFiles& before,
                                    bool withModel, bool clientInstalled) {
  if (m.goos == "darwin") return {};
  // Must be read after writeServiceFiles; before has to be taken ahead of it, or the two would be
  // equal and nothing would restart.
  ServiceFiles after = readServiceFiles(m);
  // Without an earlier definition there is no old process to replace: on a first install
  // before.model is nullopt and this is false.
  bool modelChanged = withModel && before.model && before.model != after.model;
  // The configuration counts for the connector alone. A reinstalled client changes none of the
  // three files, hence the separate flag.
  bool connectorChanged = before.connector && (before.connector != after.connector ||
                                               before.config != after.config || clientInstalled);
  // The running state is asked only when something changed, which spares a needless query.
  bool restartModel = modelChanged && m.isModelServiceRunning();
  bool restartConnector = connectorChanged && m.isServiceRunning();
  if (!restartModel && !restartConnector) return {};
  w << "Restarting the running Vorn services to apply the new settings...\n";
  if (m.goos == "linux") {
    std::vector<std::string> args = {"restart"};
    if (restartModel) args.emplace_back(kModelUnit);
    if (restartConnector) args.emplace_back(kConnectorUnit);
    return m.run(w, tool, args);
  }
  std::vector<std::string> tasks;
  if (restartModel) tasks.emplace_back(kModelTask);
  if (restartConnector) tasks.emplace_back(kConnectorTask);
  // A stream without a buffer drops what is written to it, so the output of commands whose failure
  // is tolerated does not reach the user.
  std::ostream discard(nullptr);
  // Tasks are all ended before one is started again, as /Run does not replace a running instance
  // by itself. Failures to end are ignored; a failure to start is returned.
  for (const auto& task : tasks) (void)m.run(discard, tool, {"/End", "/TN", task});
  for (const auto& task : tasks) {
    if (auto st = m.run(w, tool, {"/Run", "/TN", task}); !st) return st;
  }
  return {};
}

// The client's version: its own answer, else pip's record, else "unknown".
std::string clientVersion(const vornexManager& m, const core::Result<std::string>& exe) {
  if (exe) {
    std::ostringstream out;
    // A failed call or blank output is no answer and falls through to pip.
    if (m.run(out, *exe, {"--version"})) {
      if (std::string v = core::trim(out.str()); !v.empty()) return v;
    }
  }
  // With a virtual environment the pip path is built, not searched for: venvDir "/opt/v" gives
  // "/opt/v/bin/pip" on Linux. Another pip on the search path would report on a different
  // environment.
  core::Result<std::string> pip =
      core::trim(m.venvDir).empty()
          ? m.findExecutable({"pip3", "pip"})
          : core::Result<std::string>(detail::joinFor(
                m.goos, detail::joinFor(m.goos, m.venvDir, m.goos == "windows" ? "Scripts" : "bin"),
                m.goos == "windows" ? "pip.exe" : "pip"));
  if (pip) {
    std::ostringstream out;
    (void)m.run(out, *pip, {"show", std::string(kVornClientPackage)});
    for (const std::string& line : core::split(out.str(), "\n")) {
      if (core::hasPrefixFold(core::trim(line), "version:")) return core::trim(line);
    }
  }
  return "unknown";
}

}  // namespace

// Every value bound for a service definition is checked before anything is
// installed or written, so a refused value leaves the machine as it was.
core::Status vornexManager::checkServiceValues(
    const std::string& clientExecutable, const std::optional<vornexModelService>& model,
    const vornex::Config& cfg,
    const std::vector<std::pair<std::string_view, std::string_view>>& more) const {
  // The pairs are views into cfg, model, more and this object's members; they own nothing and must
  // not outlive this call.
  std::vector<std::pair<std::string_view, std::string_view>> values = {
      {"model name", cfg.ModelName},
      {"configuration path", configPath},
      {"program path", selfExecutable},
      {"client executable", clientExecutable},
  };
  if (model) {
    values.emplace_back("vLLM executable", model->Executable);
    for (const auto& arg : model->Args) values.emplace_back("vLLM argument", arg);
  }
  values.insert(values.end(), more.begin(), more.end());
  // Stops at the first refused value, and what names it in the error.
  for (const auto& [what, value] : values) {
    if (auto st = checkDefinitionValue(what, value); !st) return st;
  }
  return {};
}

// Goes by the definition file on disk, not by the service manager. Callers that need to know about
// an earlier service must therefore ask before writing or removing files.
bool vornexManager::hasManagedModelService() const {
  return !core::trim(modelServicePath).empty() && pathExists(modelServicePath);
}

core::Status vornexManager::removeManagedModelService(std::ostream& w,
                                                      const std::string& tool) const {
  std::ostream discard(nullptr);
  if (goos == "darwin") {
    // Without a launchd domain there is nothing to unload from, and the file is still removed
    // below.
    if (auto domain = launchdDomain()) {
      (void)run(discard, tool, {"bootout", *domain, modelServicePath});
    }
  } else if (goos == "windows") {
    (void)run(discard, tool, {"/End", "/TN", std::string(kModelTask)});
    (void)run(discard, tool, {"/Delete", "/TN", std::string(kModelTask), "/F"});
  } else if (goos == "linux") {
    // Linux is strict where the other platforms are best effort: if the unit cannot be stopped,
    // its file stays and hasManagedModelService still reports it on the next attempt.
    if (auto st = run(w, tool, {"disable", "--now", std::string(kModelUnit)}); !st) {
      return core::fail(core::wrap(st.error(), "stop old managed model service"));
    }
  }
  // The file goes last because launchd's bootout is given its path.
  if (auto st = removeFile(modelServicePath); !st) {
    return core::fail(core::wrap(st.error(), "remove old managed model service"));
  }
  return {};
}

// Runs in a fixed order: environment, root and value checks, client installation, snapshot of the
// old files, writing, activation, then a restart of whatever changed. Failures before
// writeServiceFiles leave the service files alone; a failure to start leaves the new ones in
// place.
core::Status vornexManager::finishInstallWithClient(std::ostream& w, std::string clientExecutable,
                                                    const std::optional<vornexModelService>& model,
                                                    const vornex::Config& cfg) const {
  auto tool = checkEnvironment();
  if (!tool) return core::fail(tool.error());
  if (auto st = requireRoot(); !st) return st;
  if (auto st = cfg.Validate(); !st) {
    return core::fail(core::wrap(st.error(), "invalid Vorn configuration"));
  }
  if (auto st = checkServiceValues(clientExecutable, model, cfg); !st) return st;
  // An empty path asks for the client to be installed here. The flag is kept because
  // clientExecutable is overwritten just below.
  const bool clientInstalled = clientExecutable.empty();
  if (clientInstalled) {
    auto installed = installClient(w);
    if (!installed) return core::fail(installed.error());
    clientExecutable = *installed;
  }
  // The snapshot has to precede writeServiceFiles, which overwrites the contents that
  // restartChangedServices compares against.
  const ServiceFiles before = readServiceFiles(*this);
  if (auto st = writeServiceFiles(*this, w, *tool, clientExecutable, model, cfg,
                                  hasManagedModelService());
      !st) {
    return st;
  }
  // configureForMode passes true here. With false, running services are left to
  // restartChangedServices, which restarts only those whose files or client changed.
  auto st = activateServices(w, *tool, false, model.has_value());
  // Skipped when activation failed, so the first error is the one reported.
  if (st) st = restartChangedServices(*this, w, *tool, before, model.has_value(), clientInstalled);
  if (!st) {
    return core::fail(core::wrap(st.error(), "Vorn was installed but the service failed to start"));
  }
  return {};
}

// Rewrites the setup of an existing installation. Unlike finishInstallWithClient it does not
// install a client but fails when none is found, and it compares no old files.
core::Status vornexManager::configureForMode(std::ostream& w,
                                             const std::optional<vornexModelService>& model,
                                             const vornex::Config& cfg) const {
  auto tool = checkEnvironment();
  if (!tool) return core::fail(tool.error());
  if (auto st = requireRoot(); !st) return st;
  if (auto st = cfg.Validate(); !st) {
    return core::fail(core::wrap(st.error(), "invalid Vornex configuration"));
  }
  auto client = findVornexExecutable();
  if (!client) return core::fail(core::wrap(client.error(), "vornex executable was not found"));
  // Asked before the files are written, since a new model definition would make the answer true by
  // itself.
  bool hadModel = hasManagedModelService();
  if (auto st = checkServiceValues(*client, model, cfg); !st) return st;
  if (auto st = writeServiceFiles(*this, w, *tool, *client, model, cfg, hadModel); !st) return st;
  if (auto st = activateServices(w, *tool, true, model.has_value()); !st) {
    return core::fail(core::wrap(
        st.error(), "configuration was saved but the Vornex services could not restart"));
  }
  return {};
}

// Replaces the package first and deals with the running process afterwards. If the restart is
// skipped or declined, the upgrade still counts as a success and the running service is left
// alone.
core::Status vornexManager::upgrade(std::ostream& w, std::istream& in, bool assumeYes,
                                    bool noRestart) const {
  if (auto st = requireRoot(); !st) return st;
  w << "Upgrading vorn-client to the latest version...\n";
  if (auto exe = installClient(w, kVornClientPackage); !exe) {
    return core::fail(core::wrap(exe.error(), "upgrade vorn-client failed"));
  }
  // A stopped service is not started by an upgrade.
  if (!isServiceRunning()) {
    w << "Vorn package upgraded successfully.\n";
    return {};
  }
  if (noRestart) {
    w << "Vorn package upgraded successfully. Service restart skipped (--no-restart).\n";
    return {};
  }
  if (!assumeYes) {
    w << "Vorn service is currently running.\n";
    auto answer =
        readVornexPrompt(in, w, "Restart the running Vorn service to apply the upgrade? [Y/n]: ");
    if (!answer) return core::fail(core::wrap(answer.error(), "read confirmation"));
    // Enter alone means yes, matching the capital Y in the prompt. Other replies must be "y" or
    // "yes" in any case, so "n" and "sure" both skip the restart.
    if (!answer->empty() && !detail::isYes(*answer)) {
      w << "Skipped Vorn service restart. You can restart it later using 'korvanta vorn "
           "restart'.\n";
      return {};
    }
  }
  w << "Restarting Vorn service...\n";
  if (auto st = service(w, "restart"); !st) {
    return core::fail(core::wrap(st.error(), "restart Vorn service failed"));
  }
  w << "Vorn service restarted successfully.\n";
  return {};
}

// A missing executable or configuration is shown in the report and is not a failure; the result is
// that of the service query at the end.
core::Status vornexManager::status(std::ostream& w) const {
  auto exe = findVornexExecutable();
  std::string config = configPath;
  if (!pathExists(configPath)) config += " (not found)";
  w << "Vorn Executable:  " << (exe ? *exe : "not found") << "\n";
  w << "Vorn Config Path: " << config << "\n";
  w << "Vorn Version:     " << clientVersion(*this, exe) << "\n\n";
  return service(w, "status");
}

// Stops the services first, then deletes their definitions, the configuration folder and the
// client package. It returns at the first failure that is not ignored, so later steps may be left
// undone.
core::Status vornexManager::uninstall(std::ostream& w) const {
  auto tool = checkEnvironment();
  if (!tool) return core::fail(tool.error());
  if (auto st = requireRoot(); !st) return st;
  // Must be asked before the definitions are deleted, because the answer comes from the model's
  // file.
  bool withModel = hasManagedModelService();
  std::ostream discard(nullptr);
  if (goos == "darwin") {
    auto domain = launchdDomain();
    // The domain is needed to unload the connector, so its absence ends the uninstall before a
    // file is deleted.
    if (!domain) return core::fail(domain.error());
    (void)run(discard, *tool, {"bootout", *domain, connectorServicePath});
    if (withModel) (void)run(discard, *tool, {"bootout", *domain, modelServicePath});
  } else if (goos == "windows") {
    std::vector<std::string> tasks = {std::string(kConnectorTask)};
    if (withModel) tasks.emplace_back(kModelTask);
    for (const auto& task : tasks) {
      (void)run(discard, *tool, {"/End", "/TN", task});
      (void)run(discard, *tool, {"/Delete", "/TN", task, "/F"});
    }
  } else if (goos == "linux") {
    std::vector<std::string> args = {"disable", "--now", std::string(kConnectorUnit)};
    if (withModel) args.emplace_back(kModelUnit);
    // A unit that could still be running keeps its files: the error returns before the first
    // deletion.
    if (auto st = run(w, *tool, args); !st) {
      return core::fail(core::wrap(st.error(), "stop and disable Vornex service"));
    }
  }
  if (auto st = removeFile(connectorServicePath); !st) {
    return core::fail(core::wrap(st.error(), "remove systemd service {}", connectorServicePath));
  }
  // Does not depend on withModel; removeFile accepts a file that is already gone.
  if (!modelServicePath.empty()) {
    if (auto st = removeFile(modelServicePath); !st) {
      return core::fail(
          core::wrap(st.error(), "remove model systemd service {}", modelServicePath));
    }
  }
  // The whole folder holding the configuration is deleted, not just the file, which is why its
  // path is checked first.
  std::string configDir = detail::cleanFor(goos, detail::dirFor(goos, configPath));
  // A bare "config.json" gives "." and "/config.json" gives "/"; deleting either tree would take
  // far more than the connector's files.
  if (configDir == "." || detail::isFilesystemRoot(goos, configDir)) {
    return core::fail(core::errorf("refusing to remove unsafe Vornex config directory {}",
                                   core::quote(configDir)));
  }
  if (auto st = removeTree(configDir); !st) {
    return core::fail(core::wrap(st.error(), "remove Vornex configuration"));
  }
  // A virtual environment is removed as a folder, which takes the package with it; pip is needed
  // only when the client was installed outside one.
  if (!core::trim(venvDir).empty()) {
    if (auto st = removeTree(venvDir); !st) {
      return core::fail(core::wrap(st.error(), "remove Vornex client environment"));
    }
  } else if (auto pip = findExecutable({"pip3", "pip"})) {
    (void)run(w, *pip, {"uninstall", "-y", "vornex-client"});
    // Only this package's removal decides the result; the outcome of the uninstall before it is
    // ignored.
    if (auto st = run(w, *pip, {"uninstall", "-y", std::string(kVornClientPackage)}); !st) {
      return core::fail(
          core::wrap(st.error(), "service removed but vorn-client package uninstall failed"));
    }
  }
  // systemd keeps loaded units in memory, so it is told to reread them once the files are gone.
  if (goos == "linux") return run(w, *tool, {"daemon-reload"});
  return {};
}

core::Status vornexManager::runVornPassthrough(std::ostream& w, std::string_view subcommand,
                                               const std::vector<std::string>& args) const {
  auto exe = findVornexExecutable();
  if (!exe) {
    return core::fail(detail::wrapAround(
        exe.error(), "vorn executable was not found: ", "; run 'korvanta vorn install' first"));
  }
  std::vector<std::string> full = {std::string(subcommand)};
  full.insert(full.end(), args.begin(), args.end());
  bool hasConfig = false;
  // Both spellings count, "--config PATH" and "--config=PATH", so a user's own choice is not
  // joined by a second one. An option such as "--configure" does not match.
  for (const auto& a : full) hasConfig = hasConfig || a == "--config" || a.starts_with("--config=");
  // Without a file at configPath the option is left out, and the client runs with just the
  // arguments given.
  if (!hasConfig && pathExists(configPath)) {
    full.push_back("--config");
    full.push_back(configPath);
  }
  return run(w, *exe, full);
}

core::Result<std::string> vornexManager::pullModel(std::ostream& w, bench::Input in,
                                                   const std::string& vllmExecutable) const {
  // A set modelPuller replaces the whole download, including the folder check at the end.
  if (modelPuller) return modelPuller(w, in);
  // in is a copy, so filling in the log writer does not alter the caller's Input.
  if (in.LogWriter == nullptr) in.LogWriter = &w;
  if (auto st = bench::PrepareModelDownload(w, in, programSettings); !st) {
    return core::fail(core::wrap(st.error(), "download model"));
  }
  // The runner lives only for this call, so the function assigned below may hold references to w
  // and vllmExecutable.
  bench::Runner runner = bench::DefaultRunner(programSettings, w);
  // The preparation installed the download module into the vLLM environment,
  // which need not be on the search path (a --vllm-path elsewhere).
  runner.PullModel = [this, &w, &vllmExecutable, pull = runner.PullModel](
                         const bench::Input& pin) -> core::Result<std::vector<std::string>> {
    auto cmd = bench::BuildModelPullCommand(pin);
    if (!cmd) return core::fail(cmd.error());
    std::string tool = downloadToolBesideVLLM(goos, vllmExecutable, cmd->front());
    // pull is the runner's earlier function, copied by the capture before this one takes its
    // place. It serves as the fallback when no tool is found beside vLLM.
    if (tool.empty()) return pull(pin);
    // Only the program is swapped; the arguments stay as BuildModelPullCommand made them. run
    // takes the two separately, hence begin() + 1 below.
    cmd->front() = tool;
    std::ostream& out = pin.LogWriter != nullptr ? *pin.LogWriter : w;
    if (auto st = run(out, tool, std::vector<std::string>(cmd->begin() + 1, cmd->end())); !st) {
      return core::fail(st.error());
    }
    return *cmd;
  };
  if (auto pulled = runner.PullModel(in); !pulled) {
    return core::fail(core::wrap(pulled.error(), "download model"));
  }
  std::error_code ec;
  // A command that succeeded does not prove the model is where the service will look, so the
  // folder is checked before its path is returned. An error while checking also counts as
  // unavailable.
  if (!fs::is_directory(in.ModelCacheDir, ec)) {
    return core::fail(core::errorf(
        "download completed but local model directory is unavailable at {}", in.ModelCacheDir));
  }
  return in.ModelCacheDir;
}

}  // namespace korvanta::vornex
