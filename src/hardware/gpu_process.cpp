// The GPU process listing shared by every platform, and the platform choice.
#include "hardware/gpu_process.h"

#include <unistd.h>

#include <limits>
#include <optional>
#include <set>

#include "core/env.h"
#include "core/strings.h"

namespace korvanta::hardware {

namespace {

// nvidia-smi answers in well under a second; a wedged driver must not hang us.
constexpr auto kListTimeout = std::chrono::seconds(30);

// Deep enough for any real process tree; a parent loop must not spin.
constexpr int kMaxAncestors = 64;

// selfPID and every process above it, as far as inspect can see.
std::set<int> ownLineage(int selfPID,
                         const std::function<core::Result<ProcessParent>(int)>& inspect) {
  std::set<int> lineage;
  for (int pid = selfPID;
       pid > 1 && !lineage.contains(pid) && lineage.size() < static_cast<size_t>(kMaxAncestors);) {
    lineage.insert(pid);
    auto info = inspect(pid);
    if (!info) break;
    pid = info->ParentPID;
  }
  return lineage;
}

}  // namespace

const core::Error& ProcessExited() {
  static const core::Error err = core::Error::sentinel("process exited");
  return err;
}

GPUProcessTools defaultGPUProcessTools() {
  GPUProcessTools tools;
  tools.lookPath = core::systemLookPath;
  tools.run = [](const core::Command& cmd) {
    return core::run(core::Context::withTimeout(core::Context::background(), kListTimeout), cmd);
  };
  tools.selfPID = static_cast<int>(::getpid());
  return tools;
}

core::Result<std::vector<gpuProcess>> listGPUProcessesWith(
    const GPUProcessTools& tools, const std::function<core::Result<ProcessParent>(int)>& inspect) {
  std::vector<gpuProcess> out;
  auto found = tools.lookPath ? tools.lookPath("nvidia-smi") : core::Result<std::string>();
  const std::string smi = found ? *found : "";
  if (smi.empty()) return out;
  core::Command cmd;
  cmd.program = smi;
  cmd.args = {"--query-compute-apps=pid,process_name,used_gpu_memory",
              "--format=csv,noheader,nounits"};
  auto res = tools.run(cmd);
  if (!res.ok()) return core::fail(res.status.error());
  std::set<int> seen;
  std::optional<std::set<int>> own;  // found when the first process is listed
  for (const auto& line : core::split(core::trim(res.out), "\n")) {
    // At most three parts: a process name may itself contain commas.
    std::vector<std::string> parts;
    std::string_view rest = line;
    while (parts.size() < 2) {
      auto comma = rest.find(',');
      if (comma == std::string_view::npos) break;
      parts.emplace_back(rest.substr(0, comma));
      rest.remove_prefix(comma + 1);
    }
    parts.emplace_back(rest);
    if (parts.size() != 3) continue;
    auto pid = core::parseInt(core::trim(parts[0]));
    if (!pid || *pid <= 1 || *pid > std::numeric_limits<int>::max() ||
        seen.contains(static_cast<int>(*pid))) {
      continue;
    }
    const int id = static_cast<int>(*pid);
    if (!own) own = ownLineage(tools.selfPID, inspect);
    if (own->contains(id)) continue;
    auto parent = inspect(id);
    if (!parent) {
      if (core::is(parent.error(), ProcessExited())) continue;
      return core::fail(parent.error());
    }
    out.push_back({.PID = id,
                   .Name = core::trim(parts[1]),
                   .UsedMemory = core::trim(parts[2]) + " MiB",
                   .ParentPID = parent->ParentPID,
                   .ParentName = parent->ParentName,
                   .ParentSystem = parent->ParentSystem,
                   .StartTime = parent->StartTime});
    seen.insert(id);
  }
  return out;
}

GPUProcessOps platformGPUProcessOps(std::chrono::milliseconds terminateGrace) {
  GPUProcessOps ops;
  (void)terminateGrace;  // only Linux asks politely first; taskkill /F ends at once
#if defined(_WIN32)
  const auto tools = defaultGPUProcessTools();
  ops.listGPUProcesses = [tools] {
    return listGPUProcessesWith(tools,
                                [&tools](int pid) { return inspectGPUProcessWindows(tools, pid); });
  };
  ops.terminateGPUProcess = [tools](const gpuProcess& p) {
    return terminateGPUProcessWindows(tools, p);
  };
#elif defined(__linux__)
  const auto tools = defaultGPUProcessTools();
  ops.listGPUProcesses = [tools] { return listGPUProcessesWith(tools, inspectGPUProcessLinux); };
  ops.terminateGPUProcess = [terminateGrace](const gpuProcess& p) {
    return terminateGPUProcessLinux(p, terminateGrace);
  };
#endif
  return ops;
}

}  // namespace korvanta::hardware
