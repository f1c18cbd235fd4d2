// The connector manager: installs the worker network's client program, writes
// its configuration and the service definitions of the platform's service
// manager (systemd, launchd, scheduled tasks), and starts, stops, queries,
// upgrades and removes them.
//
// Every outside tool (systemctl, journalctl, launchctl, schtasks, pip, python)
// runs through the record's `run` and is found through its `lookPath`, and
// every file it reads or writes is named by a field, so tests script the tools
// and point the files into a temporary folder. The record is passed by value
// and keeps no state between calls; the state lives in what it writes and in
// the service manager.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/engine/launch_args.h"
#include "bench/input/input.h"
#include "core/env.h"
#include "core/error.h"
#include "hardware/gpu_process.h"
#include "hardware/host.h"
#include "models/model.h"
#include "settings/settings.h"
#include "vornex/config.h"
#include "vornex/http_client.h"
#include "vornex/service_names.h"

namespace korvanta::vornex {

// The record the GPU process operations below carry.
using hardware::gpuProcess;

// The client package and its pinned requirement.
inline constexpr std::string_view kVornClientPackage = "vorn-client";
inline constexpr std::string_view kVornClientRequirement = "vorn-client==0.1.2";

// The managed vLLM model service: the executable, the arguments after it, and
// whether the model is fetched from ModelScope.
struct vornexModelService {
  std::string Executable;
  std::vector<std::string> Args;
  bool UseModelScope = false;

  bool operator==(const vornexModelService&) const = default;
};

// Runs executable with arguments to completion, standard output and error to
// the writer; a failure reads "EXE ARGS failed: CAUSE".
using ConnectorRunFunc = std::function<core::Status(std::ostream& w, const std::string& executable,
                                                    const std::vector<std::string>& args)>;
// Downloads the model of a benchmark input; returns its local directory.
using ModelPullerFunc =
    std::function<core::Result<std::string>(std::ostream& w, const bench::Input& in)>;

// Installs the managed engine environment for a model source and engine on a
// host (the doctor's dependency repair); cpuOnlyAllowed permits a CPU build.
using DependencyFixFunc = std::function<core::Status(
    std::ostream& w, std::string_view modelSource, std::string_view engineType, bool cpuOnlyAllowed,
    const hardware::Host& host)>;

// What the managed model service preparation consults besides the manager's
// tools: the machine, the region, the managed engine environment and its
// repair, the hubs and the registry. Tests replace every member; an absent
// operation is skipped where the preparation can do without it and reported as
// not configured where it cannot.
struct vornexPrepEnv {
  std::function<core::Result<hardware::Host>()> scanHost;
  // Whether the host is in mainland China (ModelScope is then recommended).
  std::function<bool()> isChinaMainland;
  // The user's home directory, or why it is unknown.
  std::function<core::Result<std::string>()> homeDir;
  // The managed vLLM environment under home for host.
  std::function<std::string(std::string_view home, const hardware::Host& host)> managedVLLMDir;
  DependencyFixFunc fixDependencies;
  // One model looked up on the hubs by name.
  std::function<core::Result<models::Model>(const core::Context& ctx, std::string_view name)>
      discoverHubModel;
  std::function<core::Result<models::Registry>()> loadDefaultRegistry;
  // What the vLLM argument builder consults (GPU count, model storage).
  bench::ArgsEnv argsEnv;
};

struct vornexManager {
  std::string goos;  // "linux", "darwin" or "windows"
  std::string osReleasePath;
  std::string configPath;
  std::string logPath;
  std::string connectorServicePath;
  std::string modelServicePath;
  std::string venvDir;
  std::string selfExecutable;  // absolute path of this program; "" when unknown
  std::string uid;             // numeric user id; "" when unknown
  std::function<bool()> isRoot;
  core::LookPathFunc lookPath;  // the search path; an error when the name is not found
  ConnectorRunFunc run;
  ModelPullerFunc modelPuller;  // may be empty
  std::string catalogURL;
  std::optional<vornex::HTTPClient> catalogHTTPClient;  // absent: LoadCatalog's own client
  std::function<core::Result<std::vector<gpuProcess>>()> listGPUProcesses;  // may be empty
  std::function<core::Status(const gpuProcess&)> terminateGPUProcess;       // may be empty
  // Older configuration locations readConfig falls back to, in order (set from
  // the home directory and the system configuration folder).
  std::vector<std::string> legacyConfigPaths;
  // The program's environment, read for the PATH the model service inherits
  // and for the subcommands' VORN_… defaults.
  std::function<std::string(std::string_view name)> getenv;
  // Outside addresses and the application directory, for model downloads.
  settings::Settings programSettings;
  // The worker network's GraphQL model API and server addresses as configured;
  // "" when none is set (the subcommands that need one then say which setting
  // to set).
  std::string modelsURL;
  std::string serverURL;
  // While the handle it returns lives, what is typed on the program's standard
  // input is not echoed (when that is a terminal); absent where input does not
  // come from the terminal.
  std::function<std::shared_ptr<void>()> hideTyping;
  // This machine's name, the default worker name.
  std::function<core::Result<std::string>()> hostname;
  vornexPrepEnv prep;

  // The path of the platform's service tool (systemctl, launchctl, schtasks)
  // once the platform is supported and the tool is found.
  core::Result<std::string> checkEnvironment() const;
  // Linux service changes need root; macOS and Windows need nothing.
  core::Status requireRoot() const;
  // "gui/UID" (vornex::launchdDomain of uid).
  core::Result<std::string> launchdDomain() const;

  // The first of names that lookPath finds.
  core::Result<std::string> findExecutable(const std::vector<std::string>& names) const;
  // "vorn" or "vornex" in the client environment, else on the search path.
  core::Result<std::string> findVornexExecutable() const;
  // Installs the client (in the isolated environment when venvDir is set) and
  // returns its executable: the pinned version for an install, the package's
  // latest (kVornClientPackage) for an upgrade.
  core::Result<std::string> installClient(
      std::ostream& w, std::string_view requirement = kVornClientRequirement) const;

  core::Result<vornex::Config> readConfig() const;
  core::Status writeConfig(const vornex::Config& cfg) const;

  bool hasManagedModelService() const;
  core::Status removeManagedModelService(std::ostream& w, const std::string& tool) const;
  core::Status activateServices(std::ostream& w, const std::string& tool, bool restart,
                                bool withModel) const;
  // Refuses any value bound for a service definition that no definition can
  // carry (see checkDefinitionValue), so that it is caught before the first
  // change to the machine. The client and the model service may not be known
  // yet ("" and nullopt); more names further values (a model reference, a vLLM
  // path) by what they are.
  core::Status checkServiceValues(
      const std::string& clientExecutable, const std::optional<vornexModelService>& model,
      const vornex::Config& cfg,
      const std::vector<std::pair<std::string_view, std::string_view>>& more = {}) const;
  core::Status finishInstallWithClient(std::ostream& w, std::string clientExecutable,
                                       const std::optional<vornexModelService>& model,
                                       const vornex::Config& cfg) const;
  core::Status configureForMode(std::ostream& w, const std::optional<vornexModelService>& model,
                                const vornex::Config& cfg) const;

  core::Status service(std::ostream& w, std::string_view action) const;
  core::Status runServiceAction(std::ostream& w, const std::string& tool, std::string_view action,
                                bool withModel) const;
  bool isServiceRunning() const;
  bool isModelServiceRunning() const;
  // which: "all", "connector" or "model".
  core::Status logs(std::ostream& w, std::string_view which, int lines, bool follow) const;
  core::Status upgrade(std::ostream& w, std::istream& in, bool assumeYes, bool noRestart) const;
  core::Status status(std::ostream& w) const;
  core::Status uninstall(std::ostream& w) const;
  core::Status runVornPassthrough(std::ostream& w, std::string_view subcommand,
                                  const std::vector<std::string>& args) const;
  // Downloads the model for the managed service (modelPuller when set, else the
  // benchmark's model storage and download). With vllmExecutable, the download
  // tool of that vLLM environment is preferred to the search path's.
  core::Result<std::string> pullModel(std::ostream& w, bench::Input in,
                                      const std::string& vllmExecutable = "") const;
  // Lists the processes holding GPU memory and, with the user's consent, ends
  // them (model_service.cpp).
  core::Status clearOccupiedGPUs(std::istream& in, std::ostream& w) const;

  // Service definitions (service_definitions.cpp).
  std::vector<std::string> connectorCommand(const std::string& clientExecutable,
                                            const vornex::Config& cfg) const;
  core::Result<std::string> connectorUnit(const std::string& clientExecutable, int modelPort,
                                          const std::string& modelName, bool withModel) const;
  // The connector's definition for this platform, without writing it.
  core::Result<std::string> connectorServiceDefinition(const std::string& clientExecutable,
                                                       bool withModel,
                                                       const vornex::Config& cfg) const;
  // The model service's definition for this platform, without writing it.
  core::Result<std::string> modelServiceDefinition(const std::string& vllmExecutable,
                                                   const std::vector<std::string>& args,
                                                   bool useModelScope) const;
  core::Status writeConnectorService(const std::string& clientExecutable, bool withModel,
                                     const vornex::Config& cfg) const;
  core::Status writeModelService(const std::string& vllmExecutable,
                                 const std::vector<std::string>& args, bool useModelScope) const;
};

// The record for this machine and user; the catalog address comes from the
// settings.
vornexManager newVornexManager(const settings::Settings& s);

// True for a Debian-family os-release text (id debian or ubuntu, or an id_like
// naming debian).
bool isDebianOSRelease(std::string_view osRelease);

// Writes prompt, reads one line (the end of input ends it) and returns it trimmed.
core::Result<std::string> readVornexPrompt(std::istream& in, std::ostream& w,
                                           std::string_view prompt);

}  // namespace korvanta::vornex
