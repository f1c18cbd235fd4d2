// The manager's side of the service definitions: which command each service
// runs, and writing the definition files where the service manager looks.
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "core/files.h"
#include "core/strings.h"
#include "vornex/detail.h"
#include "vornex/manager/manager.h"
#include "vornex/service_definitions.h"

namespace korvanta::vornex {
namespace {

core::Error unsupportedSystem(std::string_view goos) {
  return core::errorf("Vornex service management does not support {}", goos);
}

// Writes content with the definition's mode after creating its folder.
core::Status writeDefinition(std::string_view goos, const std::string& path,
                             const std::string& content, std::string_view dirFailure,
                             std::string_view writeFailure) {
  // dirFailure is the whole message for a failed folder, whereas writeFailure gets the path
  // appended.
  if (auto st = core::makeDirs(detail::dirFor(goos, path), 0755); !st) {
    return core::fail(core::wrap(st.error(), "{}", dirFailure));
  }
  // The atomic write replaces the file in one step, so a reader does not meet a half-written
  // definition.
  if (auto st = core::writeFileAtomic(path, content, 0644); !st) {
    return core::fail(core::wrap(st.error(), "{} {}", writeFailure, path));
  }
  return {};
}

}  // namespace

// Command for the launchd and Windows definitions, which have no separate pre-start step as the
// systemd unit does. This program therefore runs as a wrapper that receives the client's path, the
// model's port and name, and a 15-minute limit. Elements are unquoted; the format builders turn
// them into text.
std::vector<std::string> vornexManager::connectorCommand(const std::string& clientExecutable,
                                                         const vornex::Config& cfg) const {
  // With a blank selfExecutable there is no wrapper to run, so the service starts the client
  // directly and the model settings are not passed.
  if (core::trim(selfExecutable).empty()) {
    return {clientExecutable, "connect", "--config", configPath};
  }
  return {selfExecutable,
          "vornex",
          "run-connector",
          "--vornex-path",
          clientExecutable,
          "--config",
          configPath,
          "--model-port",
          std::to_string(cfg.ModelPort),
          "--model-name",
          cfg.ModelName,
          "--timeout",
          "15m"};
}

// Builds the systemd unit, splitting what connectorCommand puts in one wrapper: ExecStartPre waits
// for the model and ExecStart runs the client.
core::Result<std::string> vornexManager::connectorUnit(const std::string& clientExecutable,
                                                       int modelPort, const std::string& modelName,
                                                       bool withModel) const {
  // Checked here as well as in connectorServiceDefinition, so a direct call cannot put a rejected
  // name into the unit text.
  if (auto st = checkDefinitionValue("model name", modelName); !st) return core::fail(st.error());
  std::string out = "[Unit]\nDescription=Vornex Client\n";
  if (withModel) {
    // Requires pulls the model unit in but gives no order; After is what makes systemd start the
    // model unit first.
    out += fmt::format("Requires={}\nAfter=network-online.target {}\n", kModelUnit, kModelUnit);
  } else {
    out += "After=network-online.target\nWants=network-online.target\n";
  }
  // The start timeout also covers ExecStartPre. 16 minutes lets the 15-minute wait below end by
  // its own limit; at 15 or less systemd could kill it first, so change the two together.
  out += "\n[Service]\nType=simple\nTimeoutStartSec=16min\n";
  if (!core::trim(selfExecutable).empty()) {
    std::vector<std::string> wait = {
        selfExecutable, "vornex",  "wait-model", "--model-port", std::to_string(modelPort),
        "--model-name", modelName, "--timeout",  "15m"};
    // Passed only when the unit also requires the model unit, so there is a managed service to
    // monitor.
    if (withModel) wait.push_back("--monitor-model-service");
    auto pre = systemdCommand(wait);
    if (!pre) return core::fail(pre.error());
    out += "ExecStartPre=" + *pre + "\n";
  }
  // systemd runs ExecStart only after ExecStartPre has succeeded, so the client is not started
  // when the wait fails.
  auto exec = systemdCommand({clientExecutable, "connect", "--config", configPath});
  if (!exec) return core::fail(exec.error());
  out += "ExecStart=" + *exec + "\n";
  // Restart=no leaves a client that has exited down until something starts it again. WantedBy is
  // what "systemctl enable" acts on.
  out += "Restart=no\n\n[Install]\nWantedBy=multi-user.target\n";
  return out;
}

core::Result<std::string> vornexManager::connectorServiceDefinition(
    const std::string& clientExecutable, bool withModel, const vornex::Config& cfg) const {
  // Runs before the system is chosen, so a rejected name fails alike on each of them.
  if (auto st = checkDefinitionValue("model name", cfg.ModelName); !st) {
    return core::fail(st.error());
  }
  if (goos == "linux")
    return connectorUnit(clientExecutable, cfg.ModelPort, cfg.ModelName, withModel);
  if (goos == "darwin") {
    return launchdPlist(kConnectorLabel, connectorCommand(clientExecutable, cfg));
  }
  if (goos == "windows") return windowsCommandScript(connectorCommand(clientExecutable, cfg));
  return core::fail(unsupportedSystem(goos));
}

core::Result<std::string> vornexManager::modelServiceDefinition(
    const std::string& vllmExecutable, const std::vector<std::string>& args,
    bool useModelScope) const {
  if (core::trim(vllmExecutable).empty()) {
    return core::fail(core::Error("vLLM executable is required for a managed model service"));
  }
  // The executable must come first, with args after it as separate elements, since the builders
  // below take the whole list as one command.
  std::vector<std::string> command = {vllmExecutable};
  command.insert(command.end(), args.begin(), args.end());
  // PATH comes from the process doing the install, because a service manager does not start
  // services with that process's environment. Without a getenv hook it is empty.
  std::string path = getenv ? getenv("PATH") : std::string();
  ServiceEnvironment env = modelServiceEnvironment(goos, vllmExecutable, useModelScope, path);
  if (goos == "linux") return modelServiceUnit(command, env);
  if (goos == "darwin") return launchdPlist(kModelLabel, command, env);
  if (goos == "windows") return windowsCommandScript(command, env);
  return core::fail(unsupportedSystem(goos));
}

core::Status vornexManager::writeConnectorService(const std::string& clientExecutable,
                                                  bool withModel, const vornex::Config& cfg) const {
  // The text is built first so that a value no format can carry stops the
  // install before anything is written.
  auto content = connectorServiceDefinition(clientExecutable, withModel, cfg);
  if (!content) return core::fail(content.error());
  return writeDefinition(goos, connectorServicePath, *content, "create Vornex service directory",
                         "write Vornex connector service");
}

core::Status vornexManager::writeModelService(const std::string& vllmExecutable,
                                              const std::vector<std::string>& args,
                                              bool useModelScope) const {
  // As with the connector, the text is complete before writing begins, so a build error leaves an
  // existing definition untouched.
  auto content = modelServiceDefinition(vllmExecutable, args, useModelScope);
  if (!content) return core::fail(content.error());
  return writeDefinition(goos, modelServicePath, *content, "create Vornex model service directory",
                         "write model service");
}

}  // namespace korvanta::vornex
