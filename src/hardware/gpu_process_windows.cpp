// GPU process inspection and termination on Windows: PowerShell's CIM process
// table for the parent, taskkill to end. Written against the tool runner so the
// same code is exercised on every platform.
#include <fmt/format.h>

#include <limits>

#include "core/strings.h"
#include "hardware/gpu_process.h"

namespace korvanta::hardware {

namespace {

core::Command powershell(std::string script) {
  core::Command cmd;
  cmd.program = "powershell";
  cmd.args = {"-NoProfile", "-Command", std::move(script)};
  return cmd;
}

}  // namespace

bool isWindowsSystemParent(int parentPID, std::string_view parentName, int selfPID) {
  return parentPID <= 4 || parentPID == selfPID || core::equalFold(parentName, "services.exe");
}

core::Result<ProcessParent> inspectGPUProcessWindows(const GPUProcessTools& tools, int pid) {
  auto res = tools.run(
      powershell(fmt::format("$p=Get-CimInstance Win32_Process -Filter \"ProcessId={}\"; "
                             "if($p){{Write-Output \"$($p.ParentProcessId)|$($p.Name)\"}}",
                             pid)));
  const std::string out = core::trim(res.out);
  if (!res.ok() || out.empty()) return core::fail(ProcessExited());
  const std::string head = core::trim(out.substr(0, out.find('|')));
  auto parent = core::parseInt(head);
  if (!parent || *parent < std::numeric_limits<int>::min() ||
      *parent > std::numeric_limits<int>::max()) {
    return core::fail(core::errorf("strconv.Atoi: parsing {}: invalid syntax", core::quote(head)));
  }
  ProcessParent info;
  info.PID = pid;
  info.ParentPID = static_cast<int>(*parent);
  if (*parent > 0) {
    auto name = tools.run(
        powershell(fmt::format("$p=Get-CimInstance Win32_Process -Filter \"ProcessId={}\"; "
                               "if($p){{Write-Output $p.Name}}",
                               *parent)));
    if (name.ok()) info.ParentName = core::trim(name.out);
  }
  info.ParentSystem = isWindowsSystemParent(info.ParentPID, info.ParentName, tools.selfPID);
  return info;
}

core::Status terminateGPUProcessWindows(const GPUProcessTools& tools, const gpuProcess& p) {
  // A process that is gone is the caller's to report as gone, not as stopped.
  auto now = inspectGPUProcessWindows(tools, p.PID);
  if (!now) return core::fail(now.error());
  if (now->ParentPID != p.ParentPID) {
    return core::fail(
        core::errorf("process parent changed from {} to {}; refusing to kill reused PID",
                     p.ParentPID, now->ParentPID));
  }
  core::Command kill;
  kill.program = "taskkill";
  // A process started by a system parent is ended alone; any other together
  // with the processes it started.
  if (now->ParentSystem) {
    kill.args = {"/PID", std::to_string(p.PID), "/F"};
  } else {
    kill.args = {"/PID", std::to_string(p.PID), "/T", "/F"};
  }
  kill.combineOutput = true;
  auto res = tools.run(kill);
  if (!res.ok()) {
    const auto& err = res.status.error();
    return core::fail(
        core::Error(fmt::format("{}: {}", err.message(), core::trim(res.out))).withCause(err));
  }
  return {};
}

}  // namespace korvanta::hardware
