// The text of the connector's service definitions: systemd unit lines, launchd
// property lists and the command scripts Windows scheduled tasks run.
//
// These files run as root or at every logon, and what goes into them (model
// names, paths, arguments, the inherited PATH) partly comes from the user and
// the worker network. So every value is written by the format's own escaping
// rules and read back by the service manager as exactly the value given; a
// value no escaping can carry (a line break, NUL or other control character,
// text that is not UTF-8) is refused before anything is written.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanta::vornex {

// Environment of a service, by variable name (written in ascending key order).
using ServiceEnvironment = std::map<std::string, std::string>;

// Refuses a value that cannot be written into a service definition (or is
// longer than kMaxPathBytes, the longest path); what names the value in the
// error ("model name").
core::Status checkDefinitionValue(std::string_view what, std::string_view value);

// One systemd command line (ExecStart=): the executable must be an absolute
// path; an argument with blanks, quotes, backslashes or ";" (or an empty one)
// is double-quoted with backslash escapes; "%" is written "%%" everywhere and
// "$" as "$$" in the arguments, so neither specifiers nor variables expand.
core::Result<std::string> systemdCommand(const std::vector<std::string>& args);

// "Environment=KEY=value", or "Environment=\"KEY=value\"" (escaped) when the
// value needs quoting or the key is PATH; "%" is written "%%".
core::Result<std::string> systemdEnvironmentLine(std::string_view key, std::string_view value);

// The model service unit for command and environment.
core::Result<std::string> modelServiceUnit(const std::vector<std::string>& command,
                                           const ServiceEnvironment& env);

// A launchd agent: label, arguments and (when non-empty) environment, every
// text XML-escaped.
core::Result<std::string> launchdPlist(std::string_view label, const std::vector<std::string>& args,
                                       const ServiceEnvironment& env = {});

// A cmd script that sets env and reruns the command five seconds after each
// exit, forever. Lines end in CRLF.
core::Result<std::string> windowsCommandScript(const std::vector<std::string>& args,
                                               const ServiceEnvironment& env = {});

// The /TR value of a scheduled task that runs the command script at path: the
// path in double quotes, so that a profile folder with a blank ("C:\Users\John
// Doe") stays one path for the task scheduler. (Windows paths hold no quote.)
std::string scheduledTaskRun(std::string_view scriptPath);

// The model service environment for goos: unbuffered Python, the FlashInfer
// sampler off, PATH led by the vLLM executable's folder (symbolic links
// resolved), VIRTUAL_ENV at its parent, and ModelScope downloads when asked.
ServiceEnvironment modelServiceEnvironment(std::string_view goos, const std::string& vllmExecutable,
                                           bool useModelScope, std::string_view currentPath);

}  // namespace korvanta::vornex
