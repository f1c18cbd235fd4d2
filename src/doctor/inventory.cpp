/*
 * Turns the raw probes of the machine into plain findings, one struct per host, interpreter, tool,
 * engine or site. The caller's Probes do the reading, and a lookup or version read that fails
 * leaves an empty member in its finding instead of raising an error. The Python and engine checks
 * read ctx after a probe returns, so that a read cut short can be told from something missing.
 * Only the site probes run concurrently: their threads share a result table that outlives the
 * call, while the other findings are made in sequence on the caller's thread.
 */
#include "doctor/inventory.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

// With CPUModel "unknown" and CPUCores 8, cpu reads "unknown (8 cores)".
HostSummary summarizeHost(const hardware::Host& host) {
  return {.os = host.OS,
          .cpu = fmt::format("{} ({} cores)", host.CPUModel, host.CPUCores),
          .memory = hardware::FormattedMemorySummary(host),
          // A host without a GPU driver has nothing to name in the parentheses.
          .gpu = host.DriverVersion.empty()
                     ? hardware::FormattedGPUSummary(host)
                     : fmt::format("{} (Driver: {})", hardware::FormattedGPUSummary(host),
                                   host.DriverVersion)};
}

PythonFinding findPython(const core::Context& ctx, const Probes& probes, std::string_view os) {
  PythonFinding found;
  // Both branches need the same type, hence the explicit Result around the failure. Its text goes
  // nowhere: below, an unset probe looks just like a lookup that found nothing.
  auto path = probes.findPython
                  ? probes.findPython(ctx, os)
                  : core::Result<std::string>(core::fail(core::Error("not configured")));
  // Read before the result is judged, since a lookup that ctx interrupts fails as well and would
  // pass for a missing Python. A path that arrives after ctx ended is dropped too.
  found.timedOut = ctx.cancelled();
  if (!path || found.timedOut) return found;
  found.path = *path;
  auto ran = core::run(ctx, commandFor(found.path, {"--version"}));
  // From here on path is kept whatever happens; only version stays nullopt when the interpreter
  // fails or ctx ends.
  found.timedOut = ctx.cancelled();
  if (!ran.ok() || found.timedOut) return found;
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
      // A version that did arrive counts even if ctx has ended since; an empty one with ctx still
      // alive is merely unknown.
      e.timedOut = e.version.empty() && ctx.cancelled();
    }
    engines.push_back(std::move(e));
  }
  return engines;
}

std::vector<Reachability> reachAll(const core::Context& ctx, const Probes& probes,
                                   const std::vector<std::string>& urls) {
  // A site out of reach costs the whole connection timeout; asked one after
  // another, three such sites would keep the report waiting three times over.
  // A probe stuck past ctx (a name lookup has no end of its own) finishes on
  // its own thread with nobody waiting for it.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<Reachability>> results;
  };
  // Each detached thread and the wake callback hold a reference, so a probe that finishes after
  // this function returned still writes into live memory.
  auto shared = std::make_shared<Shared>();
  shared->results.resize(urls.size());
  // Taking the mutex before notifying keeps the wake-up from falling between the waiter's check of
  // ctx and its going to sleep, where it would be lost.
  auto wake = ctx.onDone([shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  for (size_t i = 0; i < urls.size(); ++i) {
    // Everything is captured by value, because the caller's ctx, probes and urls may be gone when
    // a late probe ends.
    std::thread([shared, i, ctx, probes, address = probeAddress(urls[i])] {
      Reachability r;
      if (!address.empty() && probes.reach) r = probes.reach(ctx, address);
      std::lock_guard lock(shared->mu);
      // Stored even when no probe was made; an entry left as nullopt would keep the wait below
      // going until ctx ends.
      shared->results[i] = r;
      shared->cv.notify_all();
    }).detach();
  }
  std::vector<Reachability> out(urls.size());
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] {
      return ctx.cancelled() || std::all_of(shared->results.begin(), shared->results.end(),
                                            [](const auto& r) { return r.has_value(); });
    });
    // Copied under the lock, as late threads may still be writing. Entry i answers urls[i],
    // whatever order the probes finished in.
    for (size_t i = 0; i < urls.size(); ++i) out[i] = shared->results[i].value_or(Reachability{});
  }
  ctx.removeCallback(wake);
  return out;
}

}  // namespace korvanta::doctor
