/*
 * Builds the service manager commands for the command line and for the dashboard as plain argument
 * lists; nothing here runs them. Each public command builder picks its platform by goos and
 * returns the commands in the order they are to run, or an error for a system it does not know.
 * That order carries the dependency between the two services: where they get separate commands,
 * the model is started before the connector and stopped after it.
 */
#include "vornex/service_commands.h"

#include "core/strings.h"
#include "vornex/service_names.h"

namespace korvanta::vornex {
namespace {

using Args = std::vector<std::string>;

std::string str(std::string_view s) { return std::string(s); }

core::Error unsupportedAction(std::string_view action, std::string_view goos) {
  return core::errorf("unsupported service action {} on {}", core::quote(action), goos);
}

// The commands so far; add skips a command whose condition is false.
struct Sequence {
  std::vector<ServiceCommand> commands;
  void add(bool when, Args args, bool bestEffort = false) {
    if (when) commands.push_back({std::move(args), bestEffort});
  }
};

// systemd starts the model unit for the connector's Requires=, so start needs
// the connector alone; stop names both.
std::vector<ServiceCommand> commandLineLinux(std::string_view action, bool withModel) {
  Sequence s;
  if (action == "start") {
    s.add(true, {"start", str(kConnectorUnit)});
  } else if (action == "stop") {
    // Two commands rather than one, so the stop of the connector is issued before that of the
    // model it requires.
    s.add(true, {"stop", str(kConnectorUnit)});
    s.add(withModel, {"stop", str(kModelUnit)});
  } else if (action == "restart" || action == "status") {
    // Both units go into one systemctl call, for example restart vorn-model.service vorn.service.
    // The status flags keep the output out of a pager and its lines uncut.
    Args args = action == "restart" ? Args{"restart"} : Args{"status", "--no-pager", "--full"};
    if (withModel) args.push_back(str(kModelUnit));
    args.push_back(str(kConnectorUnit));
    s.add(true, std::move(args));
  } else {
    // An unknown word is no error on Linux: "enable" gives enable vorn.service, and withModel has
    // no effect.
    s.add(true, {str(action), str(kConnectorUnit)});
  }
  // A member of a local is not moved on return by itself; without std::move the vector would be
  // copied.
  return std::move(s.commands);
}

core::Result<std::vector<ServiceCommand>> commandLineDarwin(std::string_view action, bool withModel,
                                                            std::string_view uid) {
  // Checked before the uid, so an unknown action is reported as such even when the uid is blank.
  // It also leaves "status" as the one action the last branch can see.
  if (action != "start" && action != "restart" && action != "stop" && action != "status") {
    return core::fail(unsupportedAction(action, "darwin"));
  }
  auto domain = launchdDomain(uid);
  if (!domain) return core::fail(domain.error());
  std::string connector = *domain + "/" + str(kConnectorLabel);
  std::string model = *domain + "/" + str(kModelLabel);
  Sequence s;
  if (action == "start" || action == "restart") {
    // The -k flag kills a running instance first, which is why start and restart can share these
    // commands.
    s.add(withModel, {"kickstart", "-k", model});
    s.add(true, {"kickstart", "-k", connector});
  } else if (action == "stop") {
    // This only signals the process: the job stays loaded, and under the KeepAlive false that
    // launchdPlist writes, launchd does not start it again.
    s.add(true, {"kill", "SIGTERM", connector});
    s.add(withModel, {"kill", "SIGTERM", model});
  } else {
    s.add(withModel, {"print", model});
    s.add(true, {"print", connector});
  }
  return std::move(s.commands);
}

// Scheduled tasks have no restart: a restart ends both tasks first, whether
// or not they were running.
core::Result<std::vector<ServiceCommand>> commandLineWindows(std::string_view action,
                                                             bool withModel) {
  const std::string connector(kConnectorTask), model(kModelTask);
  Sequence s;
  if (action == "start" || action == "restart") {
    // Best effort, so that a task that is not running cannot keep a restart from reaching /Run.
    // With the model, a restart gives four commands: end connector, end model, run model, run
    // connector. A start gives the last two.
    s.add(action == "restart", {"/End", "/TN", connector}, true);
    s.add(action == "restart" && withModel, {"/End", "/TN", model}, true);
    s.add(withModel, {"/Run", "/TN", model});
    s.add(true, {"/Run", "/TN", connector});
  } else if (action == "stop") {
    s.add(true, {"/End", "/TN", connector});
    s.add(withModel, {"/End", "/TN", model});
  } else if (action == "status") {
    s.add(withModel, {"/Query", "/TN", model, "/V", "/FO", "LIST"});
    s.add(true, {"/Query", "/TN", connector, "/V", "/FO", "LIST"});
  } else {
    return core::fail(unsupportedAction(action, "windows"));
  }
  return std::move(s.commands);
}

}  // namespace

core::Result<std::string> launchdDomain(std::string_view uid) {
  // Trimming only decides whether uid is blank; the text goes into the domain as given, so 501
  // becomes gui/501.
  if (core::trimView(uid).empty()) {
    return core::fail(core::Error("cannot determine the current macOS user ID"));
  }
  return "gui/" + std::string(uid);
}

core::Result<std::vector<ServiceCommand>> commandLineServiceCommands(std::string_view goos,
                                                                     std::string_view action,
                                                                     bool withModel,
                                                                     std::string_view uid) {
  if (goos == "linux") return commandLineLinux(action, withModel);
  if (goos == "darwin") return commandLineDarwin(action, withModel, uid);
  if (goos == "windows") return commandLineWindows(action, withModel);
  return core::fail(core::errorf("Vornex service management does not support {}", goos));
}

core::Result<DashboardServiceCommands> dashboardServiceCommands(std::string_view goos,
                                                                std::string_view action,
                                                                bool withModel,
                                                                std::string_view uid) {
  const bool start = action == "start";
  DashboardServiceCommands out;
  auto add = [&](bool when, Args args) {
    if (when) out.commands.push_back(std::move(args));
  };
  // The connector needs the model service: it starts second and stops first.
  auto inOrder = [&](Args modelArgs, Args connectorArgs) {
    // At most one of the two model lines applies. This one passes a copy because modelArgs is
    // still named by the last line.
    add(start && withModel, modelArgs);
    add(true, std::move(connectorArgs));
    add(!start && withModel, std::move(modelArgs));
  };
  if (goos == "linux") {
    out.tool = "systemctl";
    // A start waits for the connector's model wait (up to its start timeout),
    // far longer than a button may take: the job is queued and the status
    // panel shows the units coming up.
    Args verb = start ? Args{"start", "--no-block"} : Args{"stop"};
    auto with = [&verb](std::string_view unit) {
      Args a = verb;
      a.push_back(str(unit));
      return a;
    };
    inOrder(with(kModelUnit), with(kConnectorUnit));
  } else if (goos == "darwin") {
    out.tool = "launchctl";
    auto domain = launchdDomain(uid);
    if (!domain) return core::fail(domain.error());
    std::string model = *domain + "/" + str(kModelLabel);
    std::string connector = *domain + "/" + str(kConnectorLabel);
    Args verb = start ? Args{"kickstart", "-k"} : Args{"kill", "SIGTERM"};
    auto with = [&verb](std::string target) {
      Args a = verb;
      a.push_back(std::move(target));
      return a;
    };
    inOrder(with(model), with(connector));
  } else if (goos == "windows") {
    out.tool = "schtasks";
    std::string verb = start ? "/Run" : "/End";
    inOrder({verb, "/TN", str(kModelTask)}, {verb, "/TN", str(kConnectorTask)});
  } else {
    return core::fail(core::errorf("Vornex GUI management does not support {}", goos));
  }
  return out;
}

}  // namespace korvanta::vornex
