// What the machine offers a benchmark, read without changing anything: the host
// in the reports' words, the working Python, the model download tools, every
// engine with its version, and whether the hubs and the results service
// answer. The dashboard shows these findings as they are; the environment
// check (doctor/diagnose.h) judges the same findings for one engine and one
// model source.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "doctor/probes.h"
#include "domain/engine.h"
#include "domain/model_source.h"
#include "hardware/host.h"

namespace korvanta::doctor {

// The scanned host; when the scan fails (or there is none), the running system
// with an unknown CPU model and its logical CPU count, so the check goes on.
hardware::Host hostOrFallback(const hardware::HostScanFunc& scan);

struct HostSummary {
  std::string os;
  std::string cpu;     // "MODEL (N cores)"
  std::string memory;  // the host's memory summary
  std::string gpu;     // "GPU SUMMARY (Driver: VERSION)"
};
HostSummary summarizeHost(const hardware::Host& host);

struct PythonFinding {
  std::string path;  // empty when no working interpreter was found
  // Its trimmed "--version" output (standard output only); nullopt when the
  // interpreter could not even report one.
  std::optional<std::string> version;
  bool versionOK = false;
  std::string reason;  // why the version is not acceptable
  bool timedOut = false;
};
// Within ctx; timedOut when ctx ended before the finding was complete.
PythonFinding findPython(const core::Context& ctx, const Probes& probes, std::string_view os);

struct ToolFinding {
  domain::ModelSource source;
  std::string name;  // the executable: "modelscope", "huggingface-cli"
  std::string path;  // empty when not found
};
// ModelScope's tool, then Hugging Face's, in the order the reports list them.
std::vector<ToolFinding> findDownloadTools(const Probes& probes);

struct EngineFinding {
  domain::EngineKind kind;
  std::string path;     // empty when not found
  std::string version;  // empty when unknown
  bool timedOut = false;  // ctx ended before the version was known
};
// Every engine, each looked up by its executable and asked for its version
// within ctx.
std::vector<EngineFinding> findEngines(const core::Context& ctx, const Probes& probes,
                                       const hardware::Host& host);

// The reachability of each URL's host (probeAddress), all probed at once. A URL
// that names no host is unreachable without a probe. When ctx ends first, the
// sites still unanswered count as unreachable and nothing waits for them.
std::vector<Reachability> reachAll(const core::Context& ctx, const Probes& probes,
                                   const std::vector<std::string>& urls);

}  // namespace korvanta::doctor
