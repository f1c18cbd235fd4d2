// The commands that start, stop and query the worker's services through each
// platform's service manager (systemctl, launchctl, schtasks).
//
// The command line and the dashboard drive the same services differently, on
// purpose, so each has its own table; they stand side by side here so that a
// change to one is made in sight of the other:
// - the command line (`vorn start|stop|restart|status`) runs the tool it
//   found on the search path, leans on the connector unit's dependency on the
//   model unit under systemd, restarts as well, and shows the service
//   manager's own status text;
// - the dashboard starts and stops only, names both services in dependency
//   order on every platform (model first on start, last on stop) and runs the
//   tools by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanta::vornex {

// "gui/UID", the user's launchd domain; a blank uid is an error.
core::Result<std::string> launchdDomain(std::string_view uid);

// One command for the platform's service tool.
struct ServiceCommand {
  std::vector<std::string> args;
  // Run for its effect alone: the output is discarded and a failure ignored.
  bool bestEffort = false;

  bool operator==(const ServiceCommand&) const = default;
};

// The command line's commands for action ("start", "stop", "restart",
// "status"; Linux passes any other word to systemctl with the connector unit)
// on goos, in order; withModel adds the managed model service; uid names the
// launchd domain. Errors: an action a platform does not know, a blank uid on
// macOS, an unsupported system.
core::Result<std::vector<ServiceCommand>> commandLineServiceCommands(std::string_view goos,
                                                                     std::string_view action,
                                                                     bool withModel,
                                                                     std::string_view uid);

// The dashboard's tool ("systemctl", "launchctl", "schtasks") and its commands
// for "start" (any other word stops) on goos, in order. Errors: a blank uid on
// macOS, an unsupported system.
struct DashboardServiceCommands {
  std::string tool;
  std::vector<std::vector<std::string>> commands;

  bool operator==(const DashboardServiceCommands&) const = default;
};
core::Result<DashboardServiceCommands> dashboardServiceCommands(std::string_view goos,
                                                                std::string_view action,
                                                                bool withModel,
                                                                std::string_view uid);

}  // namespace korvanta::vornex
