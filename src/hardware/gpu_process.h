// Which processes hold GPU memory, and ending them with the user's consent
// before a managed model service starts. The list comes from nvidia-smi; each
// process is inspected for its parent so that termination can refuse a process
// id that has since been given to another process.
//
// Windows asks PowerShell's CIM process table and ends processes with taskkill.
// Linux reads /proc and signals through process file descriptors, which stay
// bound to the process they were opened for; the start time recorded at listing
// must still be the process's when its descriptor is opened, so a process that
// ended while the user was asked, and whose id went to another, is reported
// gone and never signalled. macOS has neither operation.
//
// The program itself and its ancestors are never listed: stopping them would
// end the program (or the shell it runs in) without a word.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/process.h"

namespace korvanta::hardware {

// A process holding GPU memory, as the connector manager's operations carry it.
struct gpuProcess {
  int PID = 0;
  std::string Name;        // as nvidia-smi reports it
  std::string UsedMemory;  // "1234 MiB"
  int ParentPID = 0;       // at inspection time
  std::string ParentName;  // empty when the parent id is 0
  bool ParentSystem = false;
  // Linux: when the process started (clock ticks after boot), which together
  // with the id names one process; 0 where the platform has no such record.
  std::uint64_t StartTime = 0;

  bool operator==(const gpuProcess&) const = default;
};

// The process is gone or can no longer be queried; from termination also: the
// id now belongs to another process. Compare with core::is.
const core::Error& ProcessExited();

// What inspecting a process id finds.
struct ProcessParent {
  int PID = 0;
  int ParentPID = 0;
  std::string ParentName;
  bool ParentSystem = false;
  std::uint64_t StartTime = 0;  // as in gpuProcess
};

// The two operations a connector manager carries; absent where the platform
// has no implementation.
struct GPUProcessOps {
  std::function<core::Result<std::vector<gpuProcess>>()> listGPUProcesses;
  std::function<core::Status(const gpuProcess&)> terminateGPUProcess;
};

// This platform's operations (both absent on macOS). On Linux a process tree
// that does not end within terminateGrace of the polite signal is killed.
GPUProcessOps platformGPUProcessOps(std::chrono::milliseconds terminateGrace);

// The tools the listing and the Windows mechanism call; tests replace them.
struct GPUProcessTools {
  core::LookPathFunc lookPath;  // an error when absent
  std::function<core::CommandOutput(const core::Command&)> run;
  int selfPID = 0;  // the running program
};
GPUProcessTools defaultGPUProcessTools();

// nvidia-smi's compute applications, each inspected; processes that exit while
// being inspected are left out, and so are tools.selfPID and its ancestors (found
// by inspecting upwards). An absent nvidia-smi lists nothing.
core::Result<std::vector<gpuProcess>> listGPUProcessesWith(
    const GPUProcessTools& tools, const std::function<core::Result<ProcessParent>(int)>& inspect);

// Windows: PowerShell's Win32_Process for the parent, taskkill to end.
bool isWindowsSystemParent(int parentPID, std::string_view parentName, int selfPID);
core::Result<ProcessParent> inspectGPUProcessWindows(const GPUProcessTools& tools, int pid);
core::Status terminateGPUProcessWindows(const GPUProcessTools& tools, const gpuProcess& p);

// Linux: the parent and start time from /proc, signals through pidfds.
// Processes whose parent is a system process (id 4 or below, or this program)
// are ended alone; others with every descendant, politely first and killed
// after grace. A process whose start time differs from the recorded one is the
// ProcessExited sentinel, untouched.
bool isLinuxSystemParent(int parentPID, int selfPID);
core::Result<ProcessParent> inspectGPUProcessLinux(int pid);
core::Status terminateGPUProcessLinux(const gpuProcess& p, std::chrono::milliseconds grace);

}  // namespace korvanta::hardware
