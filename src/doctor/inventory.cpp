#include "doctor/inventory.h"

#include <fmt/format.h>

#include <future>
#include <tuple>

#include "core/process.h"
#include "core/strings.h"
#include "doctor/python_env.h"
#include "hardware/scan.h"

namespace korvanta::doctor {

hardware::Host hostOrFallback(const hardware::HostScanFunc& scan) {
  if (scan) {
    if (auto scanned = scan()) return *scanned;
  }
  hardware::Host h;
  h.OS = hardware::runtimeOS();
  h.CPUModel = "unknown";
  h.CPUCores = hardware::usableCPUCount();
  return h;
}

HostSummary summarizeHost(const hardware::Host& host) {
  return {.os = host.OS,
          .cpu = fmt::format("{} ({} cores)", host.CPUModel, host.CPUCores),
          .memory = hardware::FormattedMemorySummary(host),
          .gpu = fmt::format("{} (Driver: {})", hardware::FormattedGPUSummary(host),
                             host.DriverVersion)};
}

PythonFinding findPython(const core::Context& ctx, const Probes& probes, std::string_view os) {
  PythonFinding found;
  auto path = probes.findPython
                  ? probes.findPython(os)
                  : core::Result<std::string>(core::fail(core::Error("not configured")));
  if (!path) return found;
  found.path = *path;
  auto ran = core::run(ctx, commandFor(found.path, {"--version"}));
  if (!ran.ok()) return found;
  found.version = core::trim(ran.out);
  std::tie(found.versionOK, found.reason) = checkPythonVersionMin(*found.version);
  return found;
}

std::vector<ToolFinding> findDownloadTools(const Probes& probes) {
  std::vector<ToolFinding> tools;
  for (auto source : {domain::ModelSource::ModelScope, domain::ModelSource::HuggingFace}) {
    ToolFinding t{
        .source = source, .name = std::string(domain::modelSourceTool(source)), .path = ""};
    if (probes.lookPath) {
      if (auto path = probes.lookPath(t.name)) t.path = *path;
    }
    tools.push_back(std::move(t));
  }
  return tools;
}

std::vector<EngineFinding> findEngines(const core::Context& ctx, const Probes& probes,
                                       const hardware::Host& host) {
  std::vector<EngineFinding> engines;
  for (auto kind : domain::kEngineKinds) {
    EngineFinding e{.kind = kind, .path = "", .version = ""};
    const std::string exe(domain::engineExecutable(kind));
    if (probes.lookPath) {
      if (auto path = probes.lookPath(exe)) e.path = *path;
    }
    if (!e.path.empty() && probes.engineVersion) {
      e.version = probes.engineVersion(ctx, exe, e.path, host);
    }
    engines.push_back(std::move(e));
  }
  return engines;
}

std::vector<Reachability> reachAll(const Probes& probes, const std::vector<std::string>& urls) {
  // A site out of reach costs the whole connection timeout; asked one after
  // another, three such sites would keep the report waiting three times over.
  std::vector<std::future<Reachability>> pending;
  for (const auto& url : urls) {
    pending.push_back(std::async(std::launch::async, [&probes, address = probeAddress(url)] {
      if (address.empty() || !probes.reach) return Reachability{};
      return probes.reach(address);
    }));
  }
  std::vector<Reachability> out;
  for (auto& p : pending) out.push_back(p.get());
  return out;
}

}  // namespace korvanta::doctor
